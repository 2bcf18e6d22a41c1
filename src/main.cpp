/*
 * Hands the command line to ostrel::run and exits with its result.
 */
#include "app/run.h"

int main(int argc, char** argv) { return ostrel::run(argc, argv); }
