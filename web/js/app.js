// The router owner's console: log in, bind, devices, one acceleration
// watched live, its history, the plug-in. Polls the router once a second.
import { call, file, LinkError } from './api.js';
import { Chart } from './chart.js';
import {
  ACTIVE, DEVICE_TYPES, STABILITY, UPGRADE_STATES, deviceTypeName, duration, errorSentence,
  stateWords,
} from './texts.js';

const $ = (id) => document.getElementById(id);
const SESSION_KEY = 'acc-console-session';
const POLL_MS = 1000;
// polls between device list refreshes; the list also stops an acceleration
// whose device has left the LAN, so it is not asked for every second
const DEVICES_EVERY = 30;
const NO_LINK = 'The router did not answer. Check that you are connected to its network, then try again.';

const st = {
  cfg: { spId: '', games: [] },
  version: '',
  session: null,        // { userName, userId }
  devices: [],
  devicesText: '',
  upState: 0,
  linkUp: null,
  accState: 0,
  acc: null,            // the last accInfo element while active
  sticky: null,         // [words, tone] of a finished acceleration
  polls: 0,
};

const chart = new Chart($('chart-delay'), $('chart-loss'), $('chart-range'));

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

function showNotice(text) {
  const n = $('notice');
  n.textContent = text || '';
  n.hidden = !text;
}

function setLink(up) {
  if (st.linkUp === up) return;
  const wasDown = st.linkUp === false;
  st.linkUp = up;
  $('link').dataset.state = up ? 'up' : 'down';
  setText('link-text', up ? 'Connected to the router' : 'Reconnecting to the router\u2026');
  if (up && wasDown && st.session) {
    refreshDevices();
    refreshBind();
  }
}

// One API call: marks the link, returns the reply or null when the
// router did not answer.
async function api(route, body, opts) {
  try {
    const rsp = await call(route, body, opts);
    setLink(true);
    return rsp;
  } catch (e) {
    if (!(e instanceof LinkError)) throw e;
    setLink(false);
    return null;
  }
}

function uid(extra = {}) {
  return { userId: st.session.userId, ...extra };
}

// ---- log in ------------------------------------------------------------

function showLogin(message) {
  st.session = null;
  $('app').hidden = true;
  $('login-card').hidden = false;
  setText('login-error', message || '');
}

async function onLogin(ev) {
  ev.preventDefault();
  const userName = $('login-user').value.trim();
  const idText = $('login-id').value.trim();
  const password = $('login-pass').value;
  if (!userName || !password || !/^[0-9]{1,10}$/.test(idText)) {
    setText('login-error', 'Enter your account name, your account number (digits only) and your password.');
    (!userName ? $('login-user') : !/^[0-9]{1,10}$/.test(idText) ? $('login-id') : $('login-pass')).focus();
    return;
  }
  const btn = $('login-btn');
  btn.disabled = true;
  setText('login-error', '');
  const query = `?app_type=3&app_version=${encodeURIComponent(st.version)}`;
  const rsp = await api('Login', { userName, password, userId: Number(idText), spId: st.cfg.spId },
    { query, timeout: 30000 });
  btn.disabled = false;
  if (!rsp) {
    setText('login-error', NO_LINK);
    return;
  }
  if (rsp.status !== 0 || rsp.loginState !== 2) {
    setText('login-error', errorSentence(rsp, {
      29: 'The login did not work. Check the account name, number and password, then try again.',
      cloud: 'Check the account name, number and password, then try again.',
    }));
    $('login-pass').select();
    return;
  }
  $('login-pass').value = '';
  st.upState = rsp.update | 0;
  enterApp({ userName, userId: Number(idText) });
  $('router-h').focus();
}

function enterApp(session) {
  st.session = session;
  localStorage.setItem(SESSION_KEY, JSON.stringify(session));
  $('login-card').hidden = true;
  $('app').hidden = false;
  setText('who', `${session.userName} (${session.userId})`);
  renderPlugin();
  refreshBind();
  refreshDevices();
  refreshHistory();
}

// ---- binding -----------------------------------------------------------

async function refreshBind() {
  const rsp = await api('BindCtrl', uid({ type: 3 }));
  if (!rsp) return;
  renderBind(rsp, {
    1: 'Your account is bound to another router. Unbind it there to use this one.',
  });
}

function renderBind(rsp, override) {
  const bound = rsp.bindState === 1;
  setText('bound', bound ? 'Yes' : 'No');
  $('bind-btn').hidden = bound;
  setText('bind-error', rsp.status === 0 ? '' : errorSentence(rsp, override));
}

async function onBind() {
  $('bind-btn').disabled = true;
  const rsp = await api('BindCtrl', uid({ type: 1 }), { timeout: 30000 });
  $('bind-btn').disabled = false;
  if (!rsp) {
    setText('bind-error', NO_LINK);
    return;
  }
  renderBind(rsp, { 1: 'The service did not bind the router. Try again later.' });
}

// ---- devices -------------------------------------------------------------

function deviceLabel(d) {
  return d.devName && d.devName !== 'UNKNOWN' ? d.devName : 'Unnamed device';
}

async function refreshDevices() {
  const rsp = await api('DevList', uid());
  if (!rsp) return;
  if (rsp.status !== 0) {
    setText('dev-error', errorSentence(rsp));
    return;
  }
  const list = Array.isArray(rsp.devList) ? rsp.devList : [];
  const text = JSON.stringify(list);
  const editing = document.querySelector('#devices select[data-dirty]');
  if (text === st.devicesText || editing) return;
  st.devicesText = text;
  st.devices = list;
  setText('dev-error', '');
  renderDevices();
}

function renderDevices() {
  const body = $('devices').tBodies[0];
  body.replaceChildren();
  if (!st.devices.length) {
    const tr = body.insertRow();
    const td = tr.insertCell();
    td.colSpan = 3;
    td.textContent = 'No devices seen yet. Devices appear once they use the network.';
  }
  st.devices.forEach((d, i) => {
    const tr = body.insertRow();
    const name = tr.insertCell();
    name.textContent = deviceLabel(d);
    const mac = document.createElement('span');
    mac.className = 'mac';
    mac.textContent = d.devMac;
    name.append(mac);
    tr.insertCell().textContent = d.devIpv4;
    const cell = tr.insertCell();
    const sel = document.createElement('select');
    sel.id = `dev-type-${i}`;
    sel.setAttribute('aria-label', `Type of ${deviceLabel(d)} ${d.devIpv4}`);
    for (const [code, label] of DEVICE_TYPES) sel.add(new Option(label, String(code)));
    sel.value = String(DEVICE_TYPES.some(([c]) => c === d.devType) ? d.devType : 0);
    const save = document.createElement('button');
    save.type = 'button';
    save.className = 'secondary';
    save.textContent = 'Save type';
    save.disabled = true;
    save.setAttribute('aria-label', `Save the type of ${d.devIpv4}`);
    sel.addEventListener('change', () => {
      setText('dev-note', '');
      sel.dataset.dirty = '1';
      save.disabled = false;
    });
    save.addEventListener('click', () => saveType(d, sel, save));
    cell.append(sel, save);
  });
  renderDeviceChoice();
}

async function saveType(d, sel, save) {
  save.disabled = true;
  const rsp = await api('SetDevice', uid({ setDevice: [{ devMac: d.devMac, devType: Number(sel.value) }] }));
  if (!rsp) {
    setText('dev-error', NO_LINK);
    save.disabled = false;
    return;
  }
  if (rsp.status !== 0) {
    setText('dev-error', errorSentence(rsp));
    save.disabled = false;
    return;
  }
  delete sel.dataset.dirty;
  const saved = `Saved: ${d.devIpv4} is now shown as ${deviceTypeName(Number(sel.value))}.`;
  st.devicesText = '';
  await refreshDevices();
  setText('dev-note', saved);
}

function renderDeviceChoice() {
  const sel = $('device');
  const keep = sel.value;
  sel.replaceChildren();
  if (!st.devices.length) sel.add(new Option('No device seen yet', ''));
  for (const d of st.devices) {
    sel.add(new Option(`${deviceLabel(d)} \u2013 ${d.devIpv4} (${deviceTypeName(d.devType)})`, d.devMac));
  }
  if (st.devices.some((d) => d.devMac === keep)) sel.value = keep;
}

// ---- games and acceleration ---------------------------------------------

function renderGames() {
  const sel = $('game');
  sel.replaceChildren();
  st.cfg.games.forEach((g, i) => sel.add(new Option(g.gameName, String(i))));
  if (!st.cfg.games.length) sel.add(new Option('No games are listed on this router', ''));
  renderAreas();
}

function renderAreas() {
  const g = st.cfg.games[Number($('game').value)];
  const sel = $('area');
  sel.replaceChildren();
  (g?.areas || []).forEach((a, i) => sel.add(new Option(a.gameAreaName, String(i))));
}

async function onStart(ev) {
  ev.preventDefault();
  const g = st.cfg.games[Number($('game').value)];
  const a = g?.areas?.[Number($('area').value)];
  const d = st.devices.find((x) => x.devMac === $('device').value);
  if (!g || !a || !d) {
    setText('acc-error', 'Choose a game, a region and a device first.');
    return;
  }
  const btn = $('start-btn');
  btn.disabled = true;
  setText('acc-error', '');
  const rsp = await api('AccCtrl', uid({
    doAcc: {
      ctrlType: 1, gameId: g.gameId, gameType: g.gameType, gameArea: a.gameArea,
      serverid: a.serverid ?? a.gameArea, devType: d.devType, devIpv4: d.devIpv4, devMac: d.devMac,
      gameName: g.gameName, gameAreaName: a.gameAreaName,
    },
  }));
  if (!rsp) {
    setText('acc-error', NO_LINK);
    btn.disabled = false;
    return;
  }
  if (rsp.status !== 0) {
    setText('acc-error', errorSentence(rsp, {
      1: 'An acceleration is already running. Stop it first, then start the new one.',
    }));
    btn.disabled = ACTIVE.has(st.accState);
    return;
  }
  st.sticky = null;
  chart.clear();
  renderState(1, null, null);
}

async function onStop() {
  const a = st.acc;
  if (!a) return;
  $('stop-btn').disabled = true;
  const rsp = await api('AccCtrl', uid({
    doAcc: {
      ctrlType: 2, gameId: a.gameId, gameType: a.gameType, gameArea: a.gameArea, serverid: a.serverid,
      devType: a.devs?.devType ?? 0, devIpv4: a.devs?.devIpv4 ?? '', devMac: a.devs?.devMac ?? '',
    },
  }));
  if (!rsp) {
    setText('acc-error', NO_LINK);
  } else if (rsp.status !== 0) {
    setText('acc-error', errorSentence(rsp, { 1: 'That game is no longer being accelerated.' }));
  } else {
    setText('acc-error', '');
  }
  $('stop-btn').disabled = !ACTIVE.has(st.accState);
}

function renderState(state, info, rsp) {
  const was = st.accState;
  st.accState = state;
  let [words, tone] = stateWords(state, rsp);
  // an outcome is reported once by the router, so it stays until the next start
  if (!ACTIVE.has(state) && state !== 0) st.sticky = [words, tone];
  if (ACTIVE.has(state)) st.sticky = null;
  else if (st.sticky) [words, tone] = st.sticky;
  setText('state-word', words);
  $('state-word').parentElement.dataset.tone = tone;
  const active = ACTIVE.has(state);
  $('stop-btn').disabled = !active;
  $('start-btn').disabled = active;
  if (active && info) {
    st.acc = info;
    setText('live-game', [info.gameName, info.gameAreaName].filter(Boolean).join(', ') || `Game ${info.gameId}`);
    setText('live-dev', info.devs ? info.devs.devIpv4 : '–');
  }
  if (state === 8 && info) {
    setText('live-delay', `${info.delay} ms`);
    setText('live-loss', `${info.pkgLoss} %`);
    setText('live-stab', STABILITY[info.stability] || '–');
    setText('live-time', duration(info.accTime));
    chart.add(info.delay, info.pkgLoss);
  } else if (!active) {
    st.acc = null;
    for (const id of ['live-game', 'live-dev', 'live-delay', 'live-loss', 'live-stab', 'live-time']) setText(id, '–');
  }
  if (ACTIVE.has(was) && !active) refreshHistory();
}

// ---- history and plug-in -------------------------------------------------

function historyItem(title, meta) {
  const li = document.createElement('li');
  li.textContent = title;
  const span = document.createElement('span');
  span.className = 'meta';
  span.textContent = meta;
  li.append(span);
  return li;
}

async function refreshHistory() {
  const [rec, plug] = await Promise.all([
    api('AccRecord', uid()),
    api('PlugInfo', uid(), { timeout: 30000 }),
  ]);
  const items = [];
  const last = plug?.accRecord;
  if (last && last.gameId) {
    items.push(historyItem(`Last successful: ${last.gameName || `game ${last.gameId}`}` +
      (last.gameAreaName ? `, ${last.gameAreaName}` : ''),
      `on device ${last.devMac} (${deviceTypeName(last.devType)})`));
  }
  for (const r of Array.isArray(rec?.record) ? rec.record : []) {
    items.push(historyItem(`${r.gameName || `game ${r.gameId}`}${r.gameAreaName ? `, ${r.gameAreaName}` : ''}`,
      `${duration(r.accTime)} accelerated, delay ${r.delay} ms, loss ${r.pkgLoss} %` +
      (r.devs ? `, device ${r.devs.devIpv4}` : '')));
  }
  if (!items.length) items.push(historyItem('No accelerations yet.', 'They are listed here once one has worked.'));
  $('history').replaceChildren(...items);
  if (plug && plug['route-name']) setText('model', plug['route-name']);
}

function renderPlugin() {
  setText('plug-version', st.version || 'not known');
  setText('plug-state', UPGRADE_STATES[st.upState] || `State ${st.upState}`);
  $('update-btn').disabled = !(st.upState === 1 || st.upState === 3);
}

function confirmAction(text, okLabel) {
  const dlg = $('confirm');
  setText('confirm-text', text);
  setText('confirm-ok', okLabel);
  dlg.returnValue = '';
  dlg.showModal();
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => resolve(dlg.returnValue === 'ok'), { once: true });
  });
}

async function onUpdate() {
  if (!await confirmAction('Install the newer version of the accelerator plug-in now? A running acceleration stops while it installs.', 'Update')) return;
  const rsp = await api('Update', uid({ update: 1 }), { timeout: 30000 });
  if (!rsp) return setText('plug-error', NO_LINK);
  if (rsp.status !== 0) return setText('plug-error', errorSentence(rsp));
  st.upState = rsp.upState | 0;
  renderPlugin();
  setText('plug-error', st.upState === 2 ? 'The update has started.' : 'No newer version is known, so nothing was started.');
}

async function onUninstall() {
  if (!await confirmAction('Remove the accelerator plug-in from this router? Acceleration stops and this page goes away.', 'Uninstall')) return;
  const rsp = await api('Uninstall', uid());
  if (!rsp) return setText('plug-error', NO_LINK);
  if (rsp.status !== 0) return setText('plug-error', errorSentence(rsp));
  showNotice('The plug-in is being removed from the router. This page stops working once it is gone.');
}

// ---- the poll loop -------------------------------------------------------

async function probe() {
  try {
    const rsp = await fetch('/route/Login', { method: 'OPTIONS', cache: 'no-store' });
    setLink(rsp.ok);
  } catch {
    setLink(false);
  }
}

async function poll() {
  try {
    if (!st.session) {
      await probe();
      return;
    }
    const rsp = await api('AccStatus', uid());
    if (!rsp) return;
    if (rsp.status === 29 || rsp.status === 30) {
      // the router restarted without its saved login, or another account took it
      localStorage.removeItem(SESSION_KEY);
      showLogin(rsp.status === 29 ? 'The router is no longer logged in (it may have restarted). Log in again.'
        : errorSentence(rsp));
      return;
    }
    if (rsp.status !== 0) return;
    const info = Array.isArray(rsp.accInfo) && rsp.accInfo.length ? rsp.accInfo[0] : null;
    renderState(info ? info.accStatus : 0, info, rsp);
    if (++st.polls % DEVICES_EVERY === 0) refreshDevices();
  } finally {
    setTimeout(poll, POLL_MS);
  }
}

async function start() {
  $('login-form').addEventListener('submit', onLogin);
  $('acc-form').addEventListener('submit', onStart);
  $('game').addEventListener('change', renderAreas);
  $('stop-btn').addEventListener('click', onStop);
  $('bind-btn').addEventListener('click', onBind);
  $('dev-refresh').addEventListener('click', () => { st.devicesText = ''; refreshDevices(); });
  $('hist-refresh').addEventListener('click', refreshHistory);
  $('update-btn').addEventListener('click', onUpdate);
  $('uninstall-btn').addEventListener('click', onUninstall);
  $('router-h').tabIndex = -1;

  const [cfg, ver] = await Promise.allSettled([file('games.json'), file('version.json')]);
  if (cfg.status === 'fulfilled' && Array.isArray(cfg.value.games)) {
    st.cfg = { spId: String(cfg.value.spId ?? ''), games: cfg.value.games };
  } else {
    showNotice('The router has no list of games for the console (games.json). Ask the router\u2019s maker for one.');
  }
  if (ver.status === 'fulfilled') st.version = String(ver.value.version ?? '');
  renderGames();

  let saved = null;
  try {
    saved = JSON.parse(localStorage.getItem(SESSION_KEY) || 'null');
  } catch {
    saved = null;
  }
  if (saved && Number.isInteger(saved.userId)) {
    $('login-user').value = saved.userName || '';
    $('login-id').value = String(saved.userId);
    const rsp = await api('AccStatus', { userId: saved.userId });
    if (rsp && rsp.status === 0) enterApp(saved);
    else showLogin(rsp ? '' : NO_LINK);
  } else {
    showLogin('');
  }
  window.consoleReadyAt = performance.now();
  setTimeout(poll, POLL_MS);
}

start();
