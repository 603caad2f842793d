// A second start of the shell, as a separate process: builds the application with the given
// identifier and guard directory and reports what build() returned through its exit status.
//   0: handed over to the running instance; 1: build failed (message on stderr);
//   3: this process would have become the running instance.
#include <cstdio>

#include "shell/gtk/testing.hpp"
#include "shell/io.hpp"

int main(int argc, char** argv)
{
    vorblin::shell::io::ignore_sigpipe();
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IDENTIFIER GUARD-DIR [ARGS...]\n", argv[0]);
        return 2;
    }
    vorblin::shell::Config config;
    config.identity = { "Vorblin", "0.1.0", argv[1] };
    vorblin::shell::gtk::testing::Options options;
    options.instance_dir = argv[2];
    auto built = vorblin::shell::gtk::testing::build(config, {}, options);
    if (!built) {
        std::fprintf(stderr, "Vorblin konnte nicht gestartet werden: %s\n", built.error().c_str());
        return 1;
    }
    return built->application ? 3 : 0;
}
