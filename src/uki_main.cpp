/*
 * Runs run_uki on the arguments after the program name, with host root "/".
 */
#include <iostream>

#include "uki/uki_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tovrel::run_uki(args, tovrel::HostRoot("/"), std::cout, std::cerr);
}
