#pragma once
// tovrel-ls: lists the entries of an initramfs image, one per line, checking it as it goes.

#include <ostream>
#include <string>
#include <vector>

namespace tovrel {

// `args` excludes the program name. The listing goes to `out`; help to `out`; a usage error, or
// the one "error: " line that ends a listing of a damaged image, to `err`. Returns the exit
// status: 0 listed or help, 1 the image could not be read whole, 2 usage error.
int run_ls(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tovrel
