// What the start-up and bridge benchmarks inject into the launcher page, shared by the observed
// shell and by the floor program so that both are watched in exactly the same way.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vorblin::bench {

// Wall-clock nanoseconds: the driver and the page (performance.timeOrigin) share this clock, so
// phases inside the page can be placed on the driver's time line.
inline std::int64_t realtime_ns()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline std::int64_t monotonic_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One line to the driver on standard output, which nothing else in either program writes to.
inline void report(std::string_view tag, std::string_view text)
{
    std::string line;
    line.append(tag).append(" ").append(text).append("\n");
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// Watches the top frame of the launcher page until the read answer has reached the form (the
// storage path line is the last field that filling the form sets), then tells the native side
// through the page's own bridge with the command "bench_ready", which the real command handler
// would decline. The navigation timing entry goes along, so the driver can split start-up into
// phases. With "bridge" set, the page then runs the bridge rounds and sends "bench_result".
inline std::string observer_script(bool bridge, int rounds, int calls_per_round)
{
    std::string script = R"js((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'vorblin:')
    return;
  const prefix = 'Lokales Datenverzeichnis: ';
  const BRIDGE = @BRIDGE@, ROUNDS = @ROUNDS@, PER_ROUND = @PER_ROUND@;
  let dcl = 0, sent = false, observer = null;

  async function bridgeRounds() {
    // Each round: PER_ROUND + 1 sequential calls of each kind, so that the native side sees
    // PER_ROUND round trips between consecutive arrivals; then the same number of bare spawns.
    const page = {not_found: [], read: []};
    for (let round = 0; round < ROUNDS; ++round) {
      let start = performance.now();
      for (let i = 0; i <= PER_ROUND; ++i) {
        try { await window.vorblin.invoke('bench_missing', {}); } catch (e) { }
      }
      page.not_found.push((performance.now() - start) / (PER_ROUND + 1));
      start = performance.now();
      for (let i = 0; i <= PER_ROUND; ++i)
        await window.vorblin.invoke('desktop_read', {});
      page.read.push((performance.now() - start) / (PER_ROUND + 1));
      await window.vorblin.invoke('bench_spawn_floor', {count: PER_ROUND});
    }
    await window.vorblin.invoke('bench_result', {page: page});
  }

  function check() {
    const line = document.getElementById('storage-path');
    if (sent || !line || !line.textContent.startsWith(prefix))
      return;
    sent = true;
    const filled = performance.now();
    if (observer)
      observer.disconnect();
    const nav = performance.getEntriesByType('navigation')[0] || {};
    window.vorblin.invoke('bench_ready', {
      time_origin: performance.timeOrigin, filled: filled, dom_content_loaded: dcl,
      response_end: nav.responseEnd || 0, dom_interactive: nav.domInteractive || 0,
    }).catch(function () { }).then(function () {
      if (BRIDGE)
        bridgeRounds().catch(function (e) { window.vorblin.invoke('bench_result', {error: String(e)}); });
    });
  }

  document.addEventListener('DOMContentLoaded', function () {
    dcl = performance.now();
    check();
    if (!sent) {
      observer = new MutationObserver(check);
      observer.observe(document.body, {subtree: true, childList: true, characterData: true});
    }
  });
})();
)js";
    auto replace = [&](std::string_view key, const std::string& value) {
        auto at = script.find(key);
        script.replace(at, key.size(), value);
    };
    replace("@BRIDGE@", bridge ? "true" : "false");
    replace("@ROUNDS@", std::to_string(rounds));
    replace("@PER_ROUND@", std::to_string(calls_per_round));
    return script;
}

// The floor of a backend action: posix_spawn of `program` with standard output on a pipe, read
// to its end, wait. Nothing else that a real action does (no input pipe, no JSON, no thread
// hand-off). Returns the duration of each run in nanoseconds; a failed run is left out.
inline std::vector<std::int64_t> spawn_floor(const std::string& program, int count)
{
    std::vector<std::int64_t> out;
    std::vector<char> arg0(program.begin(), program.end());
    arg0.push_back('\0');
    char read_arg[] = "read";
    char* argv[] = { arg0.data(), read_arg, nullptr };
    for (int i = 0; i < count; ++i) {
        const auto start = monotonic_ns();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            continue;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char buffer[4096];
        while (!failed && ::read(fds[0], buffer, sizeof buffer) > 0) { }
        ::close(fds[0]);
        int status = 0;
        if (failed || ::waitpid(pid, &status, 0) != pid)
            continue;
        out.push_back(monotonic_ns() - start);
    }
    return out;
}

}  // namespace vorblin::bench
