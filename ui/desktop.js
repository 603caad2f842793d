'use strict';

// The launcher page's behaviour. The state and the named functions stay at the top level of this classic
// script on purpose: tests drive the page through them from outside.

const HEALTH_WAIT_MS = 45000;
const HEALTH_RETRY_MS = 400;
const STARTUP_FAILED = 'Backend startet nicht. Bitte Verbindung und backend.log im Datenverzeichnis prüfen.';
const PASSWORD_KEPT_HINT = 'Leer lassen, um das gespeicherte Passwort beizubehalten.';

// A server has been shown at least once; from then on the reopened settings offer "Abbrechen".
let active = false;
// The last read answer said that a MySQL password is stored.
let storedPassword = false;
// The kind of the settings in force, which decides where "Abbrechen" returns to and what the header says.
let currentKind = 'sqlite';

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
    byId('storage-path').textContent = 'Lokales Datenverzeichnis: ' + answer.data_dir;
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
        return;
    }
    byId('loading').hidden = false;
    const deadline = Date.now() + HEALTH_WAIT_MS;
    while (Date.now() < deadline) {
        if (await healthy(result.url + '/healthz', deadline - Date.now())) {
            workspace.src = result.url;
            workspace.hidden = false;
            byId('loading').hidden = true;
            byId('open-settings').hidden = false;
            byId('backend-label').textContent = currentKind === 'sqlite' ? 'SQLite · lokal' : 'MySQL · extern';
            active = true;
            return;
        }
        await wait(HEALTH_RETRY_MS);
    }
    throw new Error(STARTUP_FAILED);
}

function showError(error)
{
    // The other views go too, so that the form never shows together with the interface or the server
    // status, also when reopening the settings fails.
    byId('loading').hidden = true;
    byId('server-status').hidden = true;
    byId('workspace').hidden = true;
    byId('setup').hidden = false;
    message(String(error));
}

async function startUp()
{
    busy(true);
    try {
        const answer = await readSettings();
        if (answer.configured === true) {
            await showWorkspace(await invoke('desktop_start', {}));
        }
    } catch (error) {
        showError(error);
    } finally {
        busy(false);
    }
}

async function checkConnection()
{
    if (!settingsForm.reportValidity()) {
        return;
    }
    busy(true);
    message('Verbindung wird geprüft …');
    try {
        await invoke('desktop_test', {settings: selection()});
        message('Verbindung erfolgreich.', true);
    } catch (error) {
        message(String(error));
    } finally {
        busy(false);
    }
}

async function saveAndStart(event)
{
    event.preventDefault();
    busy(true);
    message('Verbindung wird geprüft …');
    try {
        const settings = selection();
        const result = await invoke('desktop_save', {settings: settings});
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
        byId('cancel').hidden = !active;
        message('');
    } catch (error) {
        showError(error);
    }
}

function cancelSettings()
{
    byId('setup').hidden = true;
    byId('workspace').hidden = currentKind === 'server';
    byId('server-status').hidden = currentKind !== 'server';
}

async function reopenServer()
{
    busy(true);
    try {
        await showWorkspace(await invoke('desktop_start', {}));
    } catch (error) {
        showError(error);
    } finally {
        busy(false);
    }
}

settingsForm.addEventListener('change', toggleFields);
settingsForm.addEventListener('submit', saveAndStart);
byId('test').addEventListener('click', checkConnection);
byId('open-settings').addEventListener('click', openSettings);
byId('cancel').addEventListener('click', cancelSettings);
byId('reopen-server').addEventListener('click', reopenServer);
startUp();
