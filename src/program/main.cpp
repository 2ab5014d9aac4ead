/*
 * Entry point: hands the arguments and the configured context builder to program_main.
 */
#include "config/context.h"
#include "program/program.h"

int main(int argc, char** argv) {
  return orvelle::program_main(argc, argv, orvelle::build_context);
}
