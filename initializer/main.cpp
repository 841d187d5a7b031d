/*
 * Hands the command line to RunPrimerp and returns its result as exit code.
 */
#include "initializer/initializer.h"

int main(int argc, char** argv) { return kestrin::initializer::RunPrimerp(argc, argv); }
