// main.cpp - qvr's entry point
#include <cstdio>

#include "run.hpp"

int main(int argc, char** argv) { return qvr::run_main(argc, argv, stdout, stderr); }
