// The router owner's console: log in, bind, devices, one acceleration
// watched live, its history, the plug-in. Polls the router once a second.
// Every text comes from the language tables (i18n.js); what is on screen
// is drawn from the state kept here, so a change of language redraws it.
import { call, file, LinkError } from './api.js';
import { Chart } from './chart.js';
import { clock, dateTime, pickLanguage, setLanguage, t } from './i18n.js';
import {
  ACTIVE, DEVICE_TYPES, deviceTypeName, duration, errorSentence, stabilityWord, stateWords,
  upgradeWords,
} from './texts.js';

const $ = (id) => document.getElementById(id);
const SESSION_KEY = 'acc-console-session';
// when this browser saw accelerations end: record signature -> seconds
const ENDED_KEY = 'acc-console-ended';
const ENDED_MAX = 100;
const POLL_MS = 1000;
// polls between device list refreshes; the list also stops an acceleration
// whose device has left the LAN, so it is not asked for every second
const DEVICES_EVERY = 30;
// A router that has just come back logs in again by itself and refuses the
// owner's user until then: for this long that is not taken for a logout.
const RELOGIN_GRACE_MS = 30000;

const st = {
  cfg: { spId: '', games: [] },
  gamesMissing: false,
  version: '',
  session: null,        // { userName, userId }
  bound: null,          // true, false, or null before the first answer
  devices: [],
  devicesText: '',
  upState: 0,
  linkUp: null,
  backAt: null,         // performance.now() when the router answered again
  relogging: false,     // it refused the user while logging in again
  accState: 0,
  acc: null,            // the last accInfo element while active
  sticky: null,         // { state, rsp } of a finished acceleration
  hist: null,           // { rec, plug }: the last answers of the history
  pendingEnd: null,     // { gameId, devMac, at, before } of an end not yet dated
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

function paintLink() {
  $('link').dataset.state = st.linkUp === null ? '' : st.linkUp ? 'up' : 'down';
  setText('link-text', t(st.linkUp === null ? 'link.connecting' : !st.linkUp ? 'link.down'
    : st.relogging ? 'link.relogin' : 'link.up'));
  // the header scrolls away; this bar stays at the bottom of the window
  $('offline').hidden = st.linkUp !== false;
  document.body.classList.toggle('is-offline', st.linkUp === false);
}

function setLink(up) {
  if (st.linkUp === up) return;
  const wasDown = st.linkUp === false;
  st.linkUp = up;
  if (up && wasDown) st.backAt = performance.now();
  paintLink();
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

// The router refused the user while it may still be logging in again
// after coming back: the session is kept and the answer ignored.
function refusedWhileRelogging(rsp) {
  if (rsp.status !== 29 && rsp.status !== 30) return false;
  if (st.backAt === null || performance.now() - st.backAt > RELOGIN_GRACE_MS) return false;
  if (!st.relogging) {
    st.relogging = true;
    paintLink();
  }
  return true;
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
    setText('login-error', t('login.missing'));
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
    setText('login-error', t('noLink'));
    return;
  }
  if (rsp.status !== 0 || rsp.loginState !== 2) {
    setText('login-error', errorSentence(rsp, { 29: 'login.failed', cloud: 'login.cloudAdvice' }));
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
  paintWho();
  renderPlugin();
  refreshBind();
  refreshDevices();
  refreshHistory();
}

function paintWho() {
  if (st.session) setText('who', t('router.who', { name: st.session.userName, id: st.session.userId }));
}

// ---- binding -----------------------------------------------------------

async function refreshBind() {
  const rsp = await api('BindCtrl', uid({ type: 3 }));
  if (!rsp || refusedWhileRelogging(rsp)) return;
  renderBind(rsp, { 1: 'bind.other' });
}

function renderBind(rsp, override) {
  st.bound = rsp.bindState === 1;
  paintBound();
  setText('bind-error', rsp.status === 0 ? '' : errorSentence(rsp, override));
}

function paintBound() {
  if (st.bound === null) return;
  setText('bound', t(st.bound ? 'yes' : 'no'));
  $('bind-btn').hidden = st.bound;
}

async function onBind() {
  $('bind-btn').disabled = true;
  const rsp = await api('BindCtrl', uid({ type: 1 }), { timeout: 30000 });
  $('bind-btn').disabled = false;
  if (!rsp) {
    setText('bind-error', t('noLink'));
    return;
  }
  renderBind(rsp, { 1: 'bind.refused' });
}

// ---- devices -------------------------------------------------------------

function deviceLabel(d) {
  return d.devName && d.devName !== 'UNKNOWN' ? d.devName : t('dev.unnamed');
}

// The device list; byOwner: the owner asked, so the outcome is said.
async function refreshDevices(byOwner = false) {
  if (byOwner) {
    setText('dev-note', '');
    setText('dev-error', '');
  }
  const rsp = await api('DevList', uid());
  if (!rsp) {
    if (byOwner) setText('dev-error', t('noLink'));
    return;
  }
  if (rsp.status !== 0) {
    if (!refusedWhileRelogging(rsp)) setText('dev-error', errorSentence(rsp));
    return;
  }
  setText('dev-error', '');
  if (byOwner) setText('dev-note', t('dev.refreshed', { time: clock() }));
  const list = Array.isArray(rsp.devList) ? rsp.devList : [];
  const text = JSON.stringify(list);
  const editing = document.querySelector('#devices select[data-dirty]');
  if (text === st.devicesText || editing) return;
  st.devicesText = text;
  st.devices = list;
  renderDevices();
  // the history names devices with the types set here
  paintHistory();
}

function renderDevices() {
  if (document.querySelector('#devices select[data-dirty]')) return;
  const body = $('devices').tBodies[0];
  body.replaceChildren();
  if (!st.devices.length) {
    const tr = body.insertRow();
    const td = tr.insertCell();
    td.colSpan = 3;
    td.textContent = t('dev.none');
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
    sel.setAttribute('aria-label', t('dev.typeOf', { name: deviceLabel(d), ip: d.devIpv4 }));
    for (const code of DEVICE_TYPES) sel.add(new Option(deviceTypeName(code), String(code)));
    sel.value = String(DEVICE_TYPES.includes(d.devType) ? d.devType : 0);
    const save = document.createElement('button');
    save.type = 'button';
    save.className = 'secondary';
    save.textContent = t('dev.save');
    save.disabled = true;
    save.setAttribute('aria-label', t('dev.saveOf', { ip: d.devIpv4 }));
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
    setText('dev-error', t('noLink'));
    save.disabled = false;
    return;
  }
  if (rsp.status !== 0) {
    setText('dev-error', errorSentence(rsp));
    save.disabled = false;
    return;
  }
  delete sel.dataset.dirty;
  const saved = t('dev.saved', { ip: d.devIpv4, type: deviceTypeName(Number(sel.value)) });
  st.devicesText = '';
  await refreshDevices();
  setText('dev-note', saved);
}

function renderDeviceChoice() {
  const sel = $('device');
  const keep = sel.value;
  sel.replaceChildren();
  if (!st.devices.length) sel.add(new Option(t('acc.noDevice'), ''));
  // the address first: on a narrow screen the end of the text is cut
  for (const d of st.devices) {
    sel.add(new Option(t('acc.deviceOption',
      { ip: d.devIpv4, name: deviceLabel(d), type: deviceTypeName(d.devType) }), d.devMac));
  }
  if (st.devices.some((d) => d.devMac === keep)) sel.value = keep;
}

// ---- games and acceleration ---------------------------------------------

function renderGames() {
  const sel = $('game');
  const keep = sel.value;
  sel.replaceChildren();
  st.cfg.games.forEach((g, i) => sel.add(new Option(g.gameName, String(i))));
  if (!st.cfg.games.length) sel.add(new Option(t('acc.noGames'), ''));
  if (keep && st.cfg.games[Number(keep)]) sel.value = keep;
  renderAreas();
}

function renderAreas() {
  const g = st.cfg.games[Number($('game').value)];
  const sel = $('area');
  const keep = sel.value;
  sel.replaceChildren();
  (g?.areas || []).forEach((a, i) => sel.add(new Option(a.gameAreaName, String(i))));
  if (keep && g?.areas?.[Number(keep)]) sel.value = keep;
}

async function onStart(ev) {
  ev.preventDefault();
  const g = st.cfg.games[Number($('game').value)];
  const a = g?.areas?.[Number($('area').value)];
  const d = st.devices.find((x) => x.devMac === $('device').value);
  if (!g || !a || !d) {
    setText('acc-error', t('acc.choose'));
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
    setText('acc-error', t('noLink'));
    btn.disabled = false;
    return;
  }
  if (rsp.status !== 0) {
    setText('acc-error', errorSentence(rsp, { 1: 'acc.running' }));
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
    setText('acc-error', t('noLink'));
  } else if (rsp.status !== 0) {
    setText('acc-error', errorSentence(rsp, { 1: 'acc.notRunning' }));
  } else {
    setText('acc-error', '');
  }
  $('stop-btn').disabled = !ACTIVE.has(st.accState);
}

// A new answer of the router about the acceleration.
function renderState(state, info, rsp) {
  const was = st.accState;
  st.accState = state;
  const active = ACTIVE.has(state);
  // an outcome is reported once by the router, so it stays until the next start
  if (!active && state !== 0) st.sticky = { state, rsp };
  if (active) st.sticky = null;
  if (active && info) st.acc = info;
  if (state === 8 && info) chart.add(info.delay, info.pkgLoss);
  if (ACTIVE.has(was) && !active) {
    if (st.acc) {
      st.pendingEnd = {
        gameId: st.acc.gameId, devMac: st.acc.devs?.devMac ?? '', at: Math.floor(Date.now() / 1000),
        before: newestRecordSig(),
      };
    }
    st.acc = null;
    refreshHistory();
  }
  paintState();
}

function paintState() {
  const active = ACTIVE.has(st.accState);
  const [words, tone] = !active && st.sticky ? stateWords(st.sticky.state, st.sticky.rsp)
    : stateWords(st.accState, null);
  setText('state-word', words);
  $('state-word').parentElement.dataset.tone = tone;
  $('stop-btn').disabled = !active;
  $('start-btn').disabled = active;
  const info = st.acc;
  if (active && info) {
    setText('live-game', info.gameName ? (info.gameAreaName
      ? t('live.gameArea', { game: info.gameName, area: info.gameAreaName }) : info.gameName)
      : t('live.gameId', { id: info.gameId }));
    setText('live-dev', info.devs ? info.devs.devIpv4 : '–');
  }
  if (st.accState === 8 && info) {
    setText('live-delay', t('live.ms', { n: info.delay }));
    setText('live-loss', t('live.percent', { n: info.pkgLoss }));
    setText('live-stab', stabilityWord(info.stability));
    setText('live-time', duration(info.accTime));
  } else if (!active) {
    for (const id of ['live-game', 'live-dev', 'live-delay', 'live-loss', 'live-stab', 'live-time']) setText(id, '–');
  }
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

function recordSig(r) {
  return JSON.stringify([r.gameId, r.gameArea, r.serverid, r.accTime, r.delay, r.pkgLoss, r.devs?.devMac ?? '']);
}

function records() {
  return Array.isArray(st.hist?.rec?.record) ? st.hist.rec.record : [];
}

function newestRecordSig() {
  const all = records();
  return all.length ? recordSig(all[all.length - 1]) : '';
}

function endedTimes() {
  try {
    const m = JSON.parse(localStorage.getItem(ENDED_KEY) || '{}');
    return m && typeof m === 'object' ? m : {};
  } catch {
    return {};
  }
}

// The router keeps no date with a record; the end this browser saw is
// given to the record that it added for it (the newest, once it is there).
function dateThePendingEnd() {
  const p = st.pendingEnd;
  const all = records();
  if (!p || !all.length) return;
  const r = all[all.length - 1];
  const sig = recordSig(r);
  if (sig === p.before || r.gameId !== p.gameId || (r.devs && r.devs.devMac !== p.devMac)) return;
  const m = endedTimes();
  m[sig] = p.at;
  const keys = Object.keys(m);
  for (const k of keys.slice(0, Math.max(0, keys.length - ENDED_MAX))) delete m[k];
  try {
    localStorage.setItem(ENDED_KEY, JSON.stringify(m));
  } catch {
    // not kept: the row shows no date after a reload
  }
  st.pendingEnd = null;
}

// A device as the rest of the page shows it: from the device table (its
// type as set there) while it is on the network, else as recorded.
function historyDevice(mac, ip, recordedType) {
  const d = st.devices.find((x) => x.devMac === mac);
  if (d) return t('hist.devKnown', { name: deviceLabel(d), ip: d.devIpv4, type: deviceTypeName(d.devType) });
  if (mac) return t('hist.devGone', { mac, type: deviceTypeName(recordedType) });
  return ip ? t('hist.devIp', { ip }) : '';
}

function gameTitle(r, key) {
  const game = r.gameName || t('hist.gameId', { id: r.gameId });
  return r.gameAreaName ? t(key, { game, area: r.gameAreaName }) : game;
}

function paintHistory() {
  if (!st.hist) return;
  const items = [];
  const last = st.hist.plug?.accRecord;
  if (last && last.gameId) {
    items.push(historyItem(t('hist.last', { game: gameTitle(last, 'hist.game') }),
      t('hist.lastMeta', { device: historyDevice(last.devMac, '', last.devType) })));
  }
  const ended = endedTimes();
  // newest first
  for (const r of [...records()].reverse()) {
    const sig = recordSig(r);
    const when = Number.isInteger(r.endTime) ? t('hist.ended', { date: dateTime(r.endTime) })
      : ended[sig] ? t('hist.seen', { date: dateTime(ended[sig]) }) : t('hist.noDate');
    const device = r.devs ? historyDevice(r.devs.devMac, r.devs.devIpv4, r.devs.devType) : '';
    const vars = { when, duration: duration(r.accTime), delay: r.delay, loss: r.pkgLoss, device };
    const li = historyItem(gameTitle(r, 'hist.game'), t(device ? 'hist.meta' : 'hist.metaNoDev', vars));
    if (Number.isInteger(r.endTime) || ended[sig]) li.dataset.dated = '1';
    items.push(li);
  }
  if (!items.length) items.push(historyItem(t('hist.none'), t('hist.noneMeta')));
  $('history').replaceChildren(...items);
}

// The history; byOwner: the owner asked, so the outcome is said.
async function refreshHistory(byOwner = false) {
  if (byOwner) {
    setText('hist-note', '');
    setText('hist-error', '');
  }
  const [rec, plug] = await Promise.all([
    api('AccRecord', uid()),
    api('PlugInfo', uid(), { timeout: 30000 }),
  ]);
  if (!rec && !plug) {
    if (byOwner) setText('hist-error', t('noLink'));
    return;
  }
  setText('hist-error', '');
  if (byOwner) setText('hist-note', t('hist.updated', { time: clock() }));
  st.hist = { rec, plug };
  dateThePendingEnd();
  paintHistory();
  if (plug && plug['route-name']) setText('model', plug['route-name']);
}

function renderPlugin() {
  setText('plug-version', st.version || t('plug.unknownVersion'));
  setText('plug-state', upgradeWords(st.upState));
  $('update-btn').disabled = !(st.upState === 1 || st.upState === 3);
}

function confirmAction(textKey, okKey) {
  const dlg = $('confirm');
  setText('confirm-text', t(textKey));
  setText('confirm-ok', t(okKey));
  dlg.returnValue = '';
  dlg.showModal();
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => resolve(dlg.returnValue === 'ok'), { once: true });
  });
}

async function onUpdate() {
  if (!await confirmAction('plug.confirmUpdate', 'plug.update')) return;
  const rsp = await api('Update', uid({ update: 1 }), { timeout: 30000 });
  if (!rsp) return setText('plug-error', t('noLink'));
  if (rsp.status !== 0) return setText('plug-error', errorSentence(rsp));
  st.upState = rsp.upState | 0;
  renderPlugin();
  setText('plug-error', t(st.upState === 2 ? 'plug.updateStarted' : 'plug.nothingNewer'));
}

async function onUninstall() {
  if (!await confirmAction('plug.confirmUninstall', 'plug.uninstall')) return;
  const rsp = await api('Uninstall', uid());
  if (!rsp) return setText('plug-error', t('noLink'));
  if (rsp.status !== 0) return setText('plug-error', errorSentence(rsp));
  showNotice(t('plug.removing'));
}

// ---- language --------------------------------------------------------------

// Everything drawn from state again in the new language; messages that
// answered an earlier action are cleared rather than left in the old one.
async function onLanguage() {
  await setLanguage($('lang').value, true);
  for (const id of ['login-error', 'bind-error', 'acc-error', 'dev-note', 'dev-error', 'hist-note',
    'hist-error', 'plug-error']) setText(id, '');
  showNotice(st.gamesMissing ? t('noGamesFile') : '');
  paintLink();
  paintWho();
  paintBound();
  renderGames();
  st.devicesText = JSON.stringify(st.devices);
  renderDevices();
  if (!st.devices.length) renderDeviceChoice();
  paintState();
  chart.draw();
  paintHistory();
  renderPlugin();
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
    if (!rsp || refusedWhileRelogging(rsp)) return;
    if (st.relogging && rsp.status === 0) {
      // logged in again: what was refused meanwhile is asked once more
      st.relogging = false;
      st.backAt = null;
      paintLink();
      refreshDevices();
      refreshBind();
    }
    if (rsp.status === 29 || rsp.status === 30) {
      // the router restarted without its saved login, or another account took it
      localStorage.removeItem(SESSION_KEY);
      showLogin(rsp.status === 29 ? t('login.lost') : errorSentence(rsp));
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
  const lang = pickLanguage();
  await setLanguage(lang);
  $('lang').value = lang;
  paintLink();
  chart.draw();
  paintState();
  $('login-form').addEventListener('submit', onLogin);
  $('acc-form').addEventListener('submit', onStart);
  $('game').addEventListener('change', renderAreas);
  $('stop-btn').addEventListener('click', onStop);
  $('bind-btn').addEventListener('click', onBind);
  $('dev-refresh').addEventListener('click', () => { st.devicesText = ''; refreshDevices(true); });
  $('hist-refresh').addEventListener('click', () => refreshHistory(true));
  $('update-btn').addEventListener('click', onUpdate);
  $('uninstall-btn').addEventListener('click', onUninstall);
  $('lang').addEventListener('change', onLanguage);
  $('router-h').tabIndex = -1;

  const [cfg, ver] = await Promise.allSettled([file('games.json'), file('version.json')]);
  if (cfg.status === 'fulfilled' && Array.isArray(cfg.value.games)) {
    st.cfg = { spId: String(cfg.value.spId ?? ''), games: cfg.value.games };
  } else {
    st.gamesMissing = true;
    showNotice(t('noGamesFile'));
  }
  if (ver.status === 'fulfilled') st.version = String(ver.value.version ?? '');
  renderGames();
  renderDeviceChoice();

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
    else showLogin(rsp ? '' : t('noLink'));
  } else {
    showLogin('');
  }
  window.consoleReadyAt = performance.now();
  setTimeout(poll, POLL_MS);
}

start();
