/*
 * Scripts the backend behind a real launcher page and drives that page through JavaScript. A page
 * command passes through the real command handler into the closures built by `operations()`, which
 * record the call and return the scripted answer. Answers and recorded calls share one mutex, so a
 * test can script and inspect them while commands run. The page helpers build on `js()`, which
 * evaluates once and reports script errors, and on `wait_for()`, which polls. They need a loaded
 * page, so they belong inside the body given to `PageApp::run()`.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "config/config.hpp"

namespace vorblin::page_test {

// Keeps one entry per action: a second answer for the same name replaces the first and clears its
// `throws` mark. An answer is not used up by a call; it serves every later call until it is
// replaced.
void ScriptedBackend::answer(std::string_view action, JsonResult result)
{
    std::lock_guard lock(mutex_);
    for (auto& [name, stored] : answers_) {
        if (name == action) {
            stored = Answer { std::move(result), false };
            return;
        }
    }
    answers_.emplace_back(std::string(action), Answer { std::move(result), false });
}

void ScriptedBackend::answer_throwing(std::string_view action)
{
    answer(action, Json(nullptr));
    // Locked only after `answer()` has returned, because that method takes the same non-recursive
    // mutex. It also guarantees that the loop below finds an entry to mark.
    std::lock_guard lock(mutex_);
    for (auto& [name, stored] : answers_)
        if (name == action)
            stored.throws = true;
}

// Returns a copy made under the lock, so the caller can walk it while further calls are being
// recorded.
std::vector<ScriptedBackend::Call> ScriptedBackend::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> ScriptedBackend::actions() const
{
    std::vector<std::string> names;
    for (const auto& call : calls())
        names.push_back(call.action);
    return names;
}

// A call without a payload appears as the string "(no payload)", so the result has one element per
// matching call and its size can be used as a count.
std::vector<Json> ScriptedBackend::payloads(std::string_view action) const
{
    std::vector<Json> found;
    for (const auto& call : calls())
        if (call.action == action)
            found.push_back(call.payload.value_or(Json("(no payload)")));
    return found;
}

// Clears the record only; the scripted answers stay in force.
void ScriptedBackend::forget_calls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Records the call before looking for an answer, so a call that ends in an exception is still
// listed. An action without a script gets the default answer, an empty object.
JsonResult ScriptedBackend::serve(std::string_view action, std::optional<Json> payload)
{
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call { std::string(action), std::move(payload) });
        for (const auto& [name, stored] : answers_)
            if (name == action)
                answer = stored;
    }
    // The answer was copied under the lock, so throwing or returning here no longer holds the
    // mutex.
    if (answer.throws)
        throw std::runtime_error("scripted failure of " + std::string(action));
    return answer.result;
}

commands::Operations ScriptedBackend::operations()
{
    // The closures own the backend through this pointer and keep it alive as long as they exist.
    // It requires an object already held by a shared_ptr, which `create()` provides.
    auto self = shared_from_this();
    return commands::Operations {
        .run_action = [self](shell::App&, std::string_view action,
                          std::optional<Json> payload) { return self->serve(action, std::move(payload)); },
        .start = [self](shell::App&) { return self->serve("start", std::nullopt); },
    };
}

Json read_answer(const Stored& stored)
{
    Json mysql = { { "host", "" }, { "port", 3306 }, { "database", "" }, { "user", "" }, { "tls", true } };
    // Keys from the test override the defaults and the others remain: giving only host "db.intern"
    // still yields port 3306 and tls true. `password_saved` is set afterwards, so the struct's
    // field wins over a key of that name in `stored.mysql`.
    mysql.update(stored.mysql);
    mysql["password_saved"] = stored.password_saved;
    return Json {
        { "kind", stored.kind },
        { "server_url", stored.server_url },
        { "mysql", mysql },
        { "data_dir", stored.data_dir },
        { "configured", stored.configured },
    };
}

Json local_start(const std::string& url)
{
    return Json { { "url", url } };
}

Json remote_start(const std::string& url)
{
    return Json { { "url", url }, { "remote", true } };
}

// A timer of 45000 ms armed at page time T is due at T + 45000: jump(44000) leaves it armed, and a
// further jump(1000) makes it due. Due timers are queued with the real setTimeout, so their
// callbacks run after jump() has returned. `fire` removes its table entry first, which makes the
// second of the two triggers do nothing. The check for `testClock` prevents a repeated run from
// wrapping the clock twice.
const std::string& fake_clock_script()
{
    // Each timer is armed twice: on the real clock, so that waits pass as usual, and in a table
    // that jump() consults. Whichever comes first fires it, once.
    static const std::string script = R"JS(
(() => {
    if (window.testClock) {
        return;
    }
    const realNow = Date.now.bind(Date);
    const realSetTimeout = window.setTimeout.bind(window);
    const realClearTimeout = window.clearTimeout.bind(window);
    const timers = new Map();
    let offset = 0;
    let nextId = 1;
    const now = () => realNow() + offset;
    Date.now = now;
    window.setTimeout = (callback, delay, ...args) => {
        const id = nextId++;
        const ms = Math.max(0, Number(delay) || 0);
        const fire = () => {
            const timer = timers.get(id);
            if (!timer) {
                return;
            }
            timers.delete(id);
            realClearTimeout(timer.real);
            if (typeof callback === 'function') {
                callback(...args);
            }
        };
        timers.set(id, {due: now() + ms, delay: ms, fire: fire, real: realSetTimeout(fire, ms)});
        return id;
    };
    window.clearTimeout = (id) => {
        const timer = timers.get(id);
        if (timer) {
            realClearTimeout(timer.real);
            timers.delete(id);
        }
    };
    window.testClock = {
        jump(ms) {
            offset += ms;
            const current = now();
            for (const timer of timers.values()) {
                if (timer.due <= current) {
                    realSetTimeout(timer.fire, 0);
                }
            }
        },
        // The delays of the timers that are still armed.
        pending: () => Array.from(timers.values(), (timer) => timer.delay),
    };
})();
)JS";
    return script;
}

// The JSON form brings its own quotes and escapes, so callers paste the result into a script
// without adding any.
std::string js_string(std::string_view text)
{
    return Json(std::string(text)).dump();
}

// ---------------------------------------------------------------------------------------

namespace {

shell::Hooks hooks_for(const std::shared_ptr<ScriptedBackend>& backend)
{
    shell::Hooks hooks;
    hooks.commands = commands::make_handler(backend->operations());
    return hooks;
}

shell::gtk::testing::Options options(std::vector<std::string> extra_scripts)
{
    shell::gtk::testing::Options options;
    options.user_scripts.push_back(fake_clock_script());
    for (auto& script : extra_scripts)
        options.user_scripts.push_back(std::move(script));
    return options;
}

}  // namespace

// `backend` is copied into the member rather than moved, because `hooks_for` still reads the
// parameter when `gui_` is built.
PageApp::PageApp(
    std::shared_ptr<ScriptedBackend> backend, shell::Config config, std::vector<std::string> user_scripts)
    : backend_(backend), gui_(std::move(config), hooks_for(backend), options(std::move(user_scripts)))
{
}

shell::Config PageApp::default_config()
{
    return config::shell_config();
}

int PageApp::run(const std::function<void(PageApp&)>& body)
{
    int status = gui_.run([&](test::GuiApp& gui) {
        if (!gui.wait_loaded("main")) {
            ADD_FAILURE() << "the launcher page did not load";
            return;
        }
        body(*this);
    });
    // A status of -1 is reported together with the build error, since the body may never have run.
    EXPECT_NE(status, -1) << gui_.build_error();
    return status;
}

// After a failure the null result compares unequal to true, so callers such as `hidden()` return
// false and the test carries on with the failure recorded.
Json PageApp::js(std::string_view body)
{
    auto result = gui_.eval("main", body);
    if (!result) {
        ADD_FAILURE() << "script failed: " << result.error() << "\n" << body;
        return nullptr;
    }
    return *result;
}

bool PageApp::wait_for(std::string_view expression, std::chrono::milliseconds timeout)
{
    std::string body = "return Boolean(" + std::string(expression) + ");";
    bool held = gui_.wait_until(
        [&] {
            // Uses `eval` directly instead of `js()`: a script error during polling, such as an
            // element that does not exist yet, means "not yet" and must not fail the test.
            auto result = gui_.eval("main", body);
            return result && *result == true;
        },
        timeout);
    if (!held)
        ADD_FAILURE() << "the page never reached: " << expression;
    return held;
}

bool PageApp::wait_idle(std::chrono::milliseconds timeout)
{
    // Every operation disables the buttons before its first await, so enabled buttons after a
    // click mean that the operation has ended.
    return wait_for(
        "document.readyState === 'complete' && !document.getElementById('save').disabled", timeout);
}

void PageApp::click(std::string_view id)
{
    js("document.getElementById(" + js_string(id) + ").click();");
}

void PageApp::choose(std::string_view kind)
{
    // The kind ends up unquoted in the selector, as in `[value=server]`, so it must be a plain CSS
    // identifier.
    js("document.querySelector('input[name=kind][value=' + " + js_string(kind)
        + " + ']')"
          ".closest('label').click();");
}

void PageApp::type(std::string_view name, std::string_view text)
{
    // Typing fires input events; leaving the field commits it with a change event.
    js("const field = document.getElementById('settings-form').elements[" + js_string(name)
        + "];"
          "field.focus(); field.value = "
        + js_string(text)
        + ";"
          "field.dispatchEvent(new Event('input', {bubbles: true}));"
          "field.dispatchEvent(new Event('change', {bubbles: true}));");
}

// Clicks only if the state differs, so the page sees its usual click events on a change and none
// when the box is already as wanted.
void PageApp::tick(std::string_view name, bool ticked)
{
    js("const box = document.getElementById('settings-form').elements[" + js_string(name)
        + "];"
          "if (box.checked !== "
        + std::string(ticked ? "true" : "false") + ") { box.click(); }");
}

void PageApp::save()
{
    click("save");
}

// Names come in the order of the list below. A failed script gives an empty vector besides the
// reported failure.
std::vector<std::string> PageApp::visible_views()
{
    auto views = js("return ['setup', 'loading', 'server-status', 'workspace']"
                    ".filter((id) => !document.getElementById(id).hidden);");
    std::vector<std::string> names;
    if (views.is_array())
        for (const auto& view : views)
            names.push_back(view.get<std::string>());
    return names;
}

// A missing element makes the script throw, so the test gets a recorded failure and the
// placeholder text.
std::string PageApp::text(std::string_view id)
{
    auto value = js("return document.getElementById(" + js_string(id) + ").textContent;");
    return value.is_string() ? value.get<std::string>() : "(no element " + std::string(id) + ")";
}

bool PageApp::hidden(std::string_view id)
{
    return js("return document.getElementById(" + js_string(id) + ").hidden;") == true;
}

// Due callbacks are still queued when this returns; wait for their effect with `wait_for()` before
// checking it.
void PageApp::jump(std::chrono::milliseconds by)
{
    js("window.testClock.jump(" + std::to_string(by.count()) + ");");
}

}  // namespace vorblin::page_test
