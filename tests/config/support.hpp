// Helpers shared by the configuration tests.
#pragma once

#include <glib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../support/csp_hash.hpp"

namespace vorblin::test {

// Returns the file's bytes unchanged, without newline translation. An empty file gives an empty
// string, while one that cannot be opened throws instead of passing for empty.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

}  // namespace vorblin::test
