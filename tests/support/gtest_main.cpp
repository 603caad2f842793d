// The main() of the test programs: they hold to the SIGPIPE policy of every program of ours
// (shell/io.hpp), so that the code under test runs as it does in the shell.
#include <gtest/gtest.h>

#include "shell/io.hpp"

int main(int argc, char** argv)
{
    vorblin::shell::io::ignore_sigpipe();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
