// The page script of the command bridge, kept apart as the one piece of JavaScript the shell
// installs itself. Its transport is the fetch to the bridge scheme; a toolkit layer whose engine
// offers another channel would replace only that call.
#include "shell/bridge.hpp"

namespace vorblin::shell {

std::string_view bridge_script()
{
    return R"js((function () {
  'use strict';
  if (window.vorblin && typeof window.vorblin.invoke === 'function')
    return;
  const transportError = 'Der Befehl konnte nicht gesendet werden';
  function invoke(command, args) {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('Die Argumente des Befehls ' + command + ' sind kein JSON');
    }
    return fetch('ipc://localhost/' + encodeURIComponent(String(command)), {
      method: 'POST',
      body: body,
      cache: 'no-store',
    }).then(function (response) {
      return response.text().then(function (text) {
        let value;
        try {
          value = JSON.parse(text);
        } catch (e) {
          throw 'Ungültige Antwort auf den Befehl ' + command;
        }
        if (!response.ok)
          throw value;
        return value;
      });
    }, function () {
      throw transportError;
    });
  }
  Object.defineProperty(window, 'vorblin', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";
}

}  // namespace vorblin::shell
