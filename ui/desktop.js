'use strict';

// The launcher page's behaviour. The state and the named functions stay at the top level of this classic
// script on purpose: tests drive the page through them from outside.

const HEALTH_WAIT_MS = 45000;
const HEALTH_RETRY_MS = 400;
const STARTUP_FAILED = 'Backend startet nicht. Bitte Verbindung und backend.log im Datenverzeichnis prüfen.';
const PASSWORD_KEPT_HINT = 'Leer lassen, um das gespeicherte Passwort beizubehalten.';
const UNKNOWN_FAILURE = 'Unbekannter Fehler des Backends';
const NO_ADDRESS = 'Die Antwort des Backends nennt keine Serveradresse.';
const UNKNOWN_DATA_DIR = 'unbekannt';
// How long the look at a server that may have been stopped by a failed start may take.
const ALIVE_PROBE_MS = 3000;

// A server has been shown at least once; from then on the reopened settings offer "Abbrechen".
let active = false;
// The last read answer said that a MySQL password is stored.
let storedPassword = false;
// The kind of the settings in force, which decides where "Abbrechen" returns to and what the header says.
let currentKind = 'sqlite';
// What "Abbrechen" returns to, while it still runs: null, or the shown server with its address and
// whether it is the remote one. A failed start may have stopped it, so "Abbrechen" is offered only while
// this is set.
let shown = null;

const byId = (id) => document.getElementById(id);
const settingsForm = byId('settings-form');

function invoke(command, args)
{
    return window.vorblin.invoke(command, args);
}

// Time is read through Date.now() and waits go through setTimeout, both looked up at each call, so that a
// test can put its own clock in place before this script runs.
function wait(ms)
{
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// The string conversion of a failure, never empty: a rejection with an empty text or with no value at
// all would leave an empty red line.
function failureText(error)
{
    if (error === undefined || error === null) {
        return UNKNOWN_FAILURE;
    }
    if (error instanceof Error && !error.message) {
        return UNKNOWN_FAILURE;
    }
    const text = String(error);
    return text.trim() === '' ? UNKNOWN_FAILURE : text;
}

// Moves the keyboard focus into a view that has just appeared, so that it does not stay on a control
// that has gone; a screen reader reads out where the user is now.
function focusView(element)
{
    element.focus({preventScroll: true});
}

function message(text, ok = false)
{
    const line = byId('message');
    line.textContent = text;
    line.classList.toggle('success', ok === true);
}

function selection()
{
    // The data set leaves out disabled controls and unticked boxes, which is what makes server_url null
    // for the local kinds and tls false when the box is clear.
    const data = new FormData(settingsForm);
    const text = (name) => {
        const value = data.get(name);
        return typeof value === 'string' ? value : '';
    };
    const password = text('password');
    return {
        kind: data.get('kind'),
        server_url: data.has('server_url') ? data.get('server_url') : null,
        mysql: {
            host: text('host'),
            port: Number(text('port')),
            database: text('database'),
            user: text('user'),
            password: password,
            keep_password: storedPassword && password === '' && !data.has('clear_password'),
            tls: data.has('tls'),
        },
    };
}

function toggleFields()
{
    const controls = settingsForm.elements;
    const kind = controls.kind.value;
    const server = kind === 'server';
    const mysql = kind === 'mysql';
    byId('server-fields').hidden = !server;
    byId('mysql-fields').hidden = !mysql;
    // A disabled field is neither validated nor sent.
    controls.server_url.required = server;
    controls.server_url.disabled = !server;
    byId('clear-password-row').hidden = !(mysql && storedPassword);
    for (const name of ['host', 'database', 'user', 'port']) {
        controls[name].required = mysql;
    }
}

function busy(value)
{
    for (const button of document.querySelectorAll('button')) {
        button.disabled = value;
    }
}

function fillForm(answer)
{
    const controls = settingsForm.elements;
    const choice = Array.from(controls.kind).find((radio) => radio.value === answer.kind);
    if (choice) {
        choice.checked = true;
    }
    controls.server_url.value = answer.server_url ?? '';
    // A read answer without a mysql object stops here, with the choice and the address already set.
    const mysql = answer.mysql;
    controls.host.value = mysql.host ?? '';
    controls.port.value = mysql.port ?? 3306;
    controls.database.value = mysql.database ?? '';
    controls.user.value = mysql.user ?? '';
    controls.password.value = '';
    storedPassword = mysql.password_saved === true;
    controls.clear_password.checked = false;
    byId('password-hint').textContent = storedPassword ? PASSWORD_KEPT_HINT : '';
    controls.tls.checked = mysql.tls ?? true;
    const dataDir = typeof answer.data_dir === 'string' && answer.data_dir !== '' ? answer.data_dir : UNKNOWN_DATA_DIR;
    byId('storage-path').textContent = 'Lokales Datenverzeichnis: ' + dataDir;
}

async function readSettings()
{
    const answer = await invoke('desktop_read', {});
    fillForm(answer);
    currentKind = answer.kind;
    toggleFields();
    return answer;
}

// One health request, bounded by the time left until the deadline: a server that accepts the connection
// and never answers must not hold the loading view, with every button disabled, for ever.
async function healthy(url, remaining)
{
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), remaining);
    try {
        const response = await fetch(url, {signal: controller.signal});
        return response.ok;
    } catch {
        return false;
    } finally {
        clearTimeout(timer);
    }
}

async function showWorkspace(result)
{
    if (typeof result?.url !== 'string' || result.url === '') {
        // The shell has started something all the same, in place of what ran before.
        shown = null;
        throw new Error(NO_ADDRESS);
    }
    const workspace = byId('workspace');
    byId('server-status').hidden = true;
    byId('setup').hidden = true;
    workspace.hidden = true;
    if (result.remote === true) {
        // Dropping the source unloads a local interface that was shown before.
        workspace.removeAttribute('src');
        byId('loading').hidden = true;
        byId('server-address').textContent = result.url;
        byId('server-status').hidden = false;
        byId('backend-label').textContent = 'Vorblin-Server';
        byId('open-settings').hidden = false;
        active = true;
        shown = {remote: true, url: result.url};
        focusView(byId('server-status-heading'));
        return;
    }
    // From here on the shell has started the new server, and so has stopped what ran before.
    shown = null;
    byId('loading').hidden = false;
    focusView(byId('loading').querySelector('h2'));
    const deadline = Date.now() + HEALTH_WAIT_MS;
    while (Date.now() < deadline) {
        if (await healthy(result.url + '/healthz', deadline - Date.now())) {
            workspace.src = result.url;
            workspace.hidden = false;
            byId('loading').hidden = true;
            byId('open-settings').hidden = false;
            byId('backend-label').textContent = currentKind === 'sqlite' ? 'SQLite · lokal' : 'MySQL · extern';
            active = true;
            shown = {remote: false, url: result.url};
            focusView(workspace);
            return;
        }
        await wait(HEALTH_RETRY_MS);
    }
    throw new Error(STARTUP_FAILED);
}

// After a start that the shell refused: the remote road leaves what ran before as it was; the local road
// may have stopped it before it failed, so a local server counts only when it still answers, and the
// server window is closed.
async function afterFailedStart(kind)
{
    if (shown === null || kind === 'server') {
        return;
    }
    if (shown.remote || !(await healthy(shown.url + '/healthz', ALIVE_PROBE_MS))) {
        shown = null;
    }
}

function showError(error)
{
    // The other views go too, so that the form never shows together with the interface or the server
    // status, also when reopening the settings fails.
    byId('loading').hidden = true;
    byId('server-status').hidden = true;
    byId('workspace').hidden = true;
    byId('setup').hidden = false;
    byId('cancel').hidden = shown === null;
    message(failureText(error));
    focusView(byId('heading'));
}

// The first control that keeps the form from being sent, with a sentence that names it, also where the
// engine shows no bubble because the control is hidden.
function firstInvalid()
{
    const control = Array.from(settingsForm.elements).find((element) => element.willValidate && !element.validity.valid);
    if (!control) {
        return null;
    }
    const name = control.labels?.[0]?.querySelector('span')?.textContent ?? control.name;
    const validity = control.validity;
    let problem = `„${name}“ ist ungültig.`;
    if (validity.valueMissing) {
        problem = `Bitte „${name}“ ausfüllen.`;
    } else if (validity.badInput) {
        problem = `„${name}“ muss eine Zahl sein.`;
    } else if (validity.rangeUnderflow || validity.rangeOverflow || validity.stepMismatch) {
        problem = `„${name}“ muss eine ganze Zahl von ${control.min} bis ${control.max} sein.`;
    } else if (validity.typeMismatch) {
        problem = `„${name}“ ist keine gültige Adresse.`;
    }
    const fieldset = control.closest('fieldset');
    if (fieldset?.hidden) {
        problem += ` Das Feld gehört zu „${fieldset.querySelector('legend').textContent}“ und ist gerade ausgeblendet.`;
    }
    return {control, problem};
}

// A form that the engine refuses always says why: in the message line, and through the engine's own
// bubble at the control where the control can be seen.
function refuseInvalid()
{
    const invalid = firstInvalid();
    if (!invalid) {
        return false;
    }
    message(invalid.problem);
    if (!invalid.control.closest('fieldset')?.hidden) {
        settingsForm.reportValidity();
    }
    return true;
}

async function startUp()
{
    busy(true);
    try {
        const answer = await readSettings();
        if (answer.configured === true) {
            await startServer();
        }
    } catch (error) {
        showError(error);
    } finally {
        busy(false);
    }
}

async function checkConnection()
{
    if (refuseInvalid()) {
        return;
    }
    busy(true);
    message('Verbindung wird geprüft …');
    try {
        await invoke('desktop_test', {settings: selection()});
        message('Verbindung erfolgreich.', true);
    } catch (error) {
        message(failureText(error));
    } finally {
        busy(false);
    }
}

async function saveAndStart(event)
{
    event.preventDefault();
    busy(true);
    message('Verbindung wird geprüft …');
    const settings = selection();
    try {
        let result;
        try {
            result = await invoke('desktop_save', {settings: settings});
        } catch (error) {
            await afterFailedStart(settings.kind);
            throw error;
        }
        // The shell has started the saved server in place of what ran before.
        shown = null;
        currentKind = settings.kind;
        await readSettings();
        await showWorkspace(result);
    } catch (error) {
        showError(error);
    } finally {
        busy(false);
    }
}

async function openSettings()
{
    try {
        await readSettings();
        byId('heading').textContent = 'Verbindungs-Einstellungen';
        byId('server-status').hidden = true;
        // The workspace keeps its source, so a local interface stays loaded behind the form.
        byId('workspace').hidden = true;
        byId('setup').hidden = false;
        byId('cancel').hidden = shown === null;
        message('');
        focusView(byId('heading'));
    } catch (error) {
        // A failed read stops no server: what runs stays reachable through "Abbrechen".
        byId('heading').textContent = 'Verbindungs-Einstellungen';
        showError(error);
    }
}

function cancelSettings()
{
    const remote = shown?.remote === true;
    byId('setup').hidden = true;
    byId('workspace').hidden = remote;
    byId('server-status').hidden = !remote;
    focusView(remote ? byId('server-status-heading') : byId('workspace'));
}

async function startServer()
{
    const kind = currentKind;
    let result;
    try {
        result = await invoke('desktop_start', {});
    } catch (error) {
        await afterFailedStart(kind);
        throw error;
    }
    await showWorkspace(result);
}

async function reopenServer()
{
    busy(true);
    try {
        await startServer();
    } catch (error) {
        showError(error);
    } finally {
        busy(false);
    }
}

settingsForm.addEventListener('change', toggleFields);
settingsForm.addEventListener('submit', saveAndStart);
// The engine refuses an invalid form before the submit event; the save button tells why first.
byId('save').addEventListener('click', (event) => {
    if (!byId('save').disabled && refuseInvalid()) {
        event.preventDefault();
    }
});
byId('test').addEventListener('click', checkConnection);
byId('open-settings').addEventListener('click', openSettings);
byId('cancel').addEventListener('click', cancelSettings);
byId('reopen-server').addEventListener('click', reopenServer);
startUp();
