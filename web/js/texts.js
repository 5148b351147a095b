// Everything the console says about codes and states, in plain words.

const RETRY = 'Try again; if it keeps happening, restart the router.';

// Result codes of the local API: what went wrong and what to do.
const CODE_SENTENCES = {
  1: 'The router could not do that. Try again in a moment.',
  2: 'Something the router needs was missing from the request. Reload the page and try again.',
  3: 'The router is short of resources and could not start the task. Wait a moment, then ' + RETRY.toLowerCase(),
  4: 'The router could not open one of its files. Restart the router; if that does not help, reinstall the plug-in.',
  5: 'The router is short of memory for its tables. Wait a moment, then ' + RETRY.toLowerCase(),
  6: 'A value you entered is too long. Account name and password may have at most 64 characters.',
  7: 'The router could not open a network connection. ' + RETRY,
  8: 'The router could not open a network connection. ' + RETRY,
  9: 'The router could not open a network connection. ' + RETRY,
  10: 'The router could not accept a network connection. ' + RETRY,
  11: 'The router could not configure its network. ' + RETRY,
  12: 'One of the values is not valid. Check what you entered and try again.',
  13: 'The router received an answer it did not expect. Try again.',
  14: 'The router could not pass the command on to the accelerator. ' + RETRY,
  15: 'That is more data than the router can take. Try again with less.',
  16: 'The router is short of resources. ' + RETRY,
  17: 'The router is busy with that file. Wait a moment and try again.',
  18: 'The router is out of memory. ' + RETRY,
  19: 'The router could not open a device it needs. Restart the router.',
  20: 'The router could not reach the accelerator service. Check the router\u2019s internet connection, then try again.',
  21: 'The router has run out of resources. Restart the router, then try again.',
  22: 'The router does not accept this kind of request. Reload the page and try again.',
  23: 'The request reached the router incomplete. Try again.',
  24: 'The accelerator service did not answer in time. Check the router\u2019s internet connection, then try again.',
  25: 'The accelerator service could not be reached or gave a wrong answer. Check the router\u2019s internet connection and try again later.',
  26: 'The router and the service did not understand each other. Try again; if it keeps happening, update the plug-in.',
  27: 'Some information was missing from an answer. Try again; if it keeps happening, update the plug-in.',
  28: 'The router is short of memory to build its answer. ' + RETRY,
  29: 'You are not logged in, or the login did not work. Check the account name, number and password and log in again.',
  30: 'The router is logged in with another account. Log in again with your account.',
  31: 'The router\u2019s data has the wrong length. ' + RETRY,
  32: 'The router could not read its data. ' + RETRY,
  33: 'The router could not save its data. Check that it has free space, then try again.',
  34: 'The accelerator is busy with another change. Wait a few seconds and try again.',
  35: 'Log in first, then try again.',
  36: 'This router is already bound to an account. Use that account, or unbind the router first.',
  37: 'The router did not understand the page\u2019s request. Reload the page and try again.',
  38: 'The router did not finish in time. Try again.',
};

const LOCAL_BASE = 0x02010000;

// The sentence for a reply that failed: the cloud's own refusal when it
// sent one, else the local code's sentence. override replaces the
// sentence of a code for one action.
export function errorSentence(reply, override = {}) {
  const code = reply.status;
  const warn = reply.warnCode >>> 0;
  if (warn && (warn & 0xffff0000) !== LOCAL_BASE) {
    return `The accelerator service refused: ${cloudReason(reply)}. ` +
      (override.cloud || 'Check your account and try again later.');
  }
  return override[code] || CODE_SENTENCES[code] ||
    `The router reported a problem it does not describe (code ${code}). ${RETRY}`;
}

// The cloud's own reason in a reply, as a phrase; '' when it gave none.
export function cloudReason(reply) {
  const warn = reply ? reply.warnCode >>> 0 : 0;
  if (!warn || (warn & 0xffff0000) === LOCAL_BASE) return '';
  return `${reply.warnMsg ? `\u201c${reply.warnMsg}\u201d` : 'no reason given'} (code ${warn})`;
}

// Acceleration states: [words, tone]; {why} takes the cloud's reason.
const STATES = {
  0: ['Nothing is being accelerated.', ''],
  1: ['Starting: asking the service for the best node\u2026', 'busy'],
  2: ['The service could not prepare this acceleration{why}. Try again later or pick another region.', 'bad'],
  3: ['Connecting to the acceleration node\u2026', 'busy'],
  4: ['The acceleration node took too long to answer{why}. Try again.', 'bad'],
  6: ['The connection to the acceleration node could not be made{why}. Try again in a minute.', 'bad'],
  8: ['Accelerating: the game\u2019s traffic goes through the node.', 'good'],
  9: ['Stopping\u2026', 'busy'],
  11: ['The link to the node broke; reconnecting\u2026', 'busy'],
  12: ['Reconnecting to the node\u2026', 'busy'],
};

export function stateWords(state, reply = null) {
  const [words, tone] = STATES[state] || [`The accelerator is in a state it does not describe (${state}){why}.`, 'bad'];
  const why = cloudReason(reply);
  return [words.replace('{why}', why ? `: ${why}` : ''), tone];
}

export const ACTIVE = new Set([1, 3, 8, 9, 11, 12]);

export const STABILITY = ['Very good', 'Good', 'Fair', 'Poor', 'Bad'];

export const DEVICE_TYPES = [
  [1, 'Windows'], [7, 'Mac OS'], [5, 'Android'], [6, 'iOS'], [2, 'PlayStation 4'],
  [8, 'PlayStation 5'], [3, 'Xbox'], [4, 'Nintendo Switch'], [99, 'Other'], [0, 'Not known'],
];

export function deviceTypeName(code) {
  const t = DEVICE_TYPES.find(([c]) => c === code);
  return t ? t[1] : 'Not known';
}

export const UPGRADE_STATES = {
  0: 'Up to date',
  1: 'A newer version is available',
  2: 'Updating\u2026',
  3: 'The last update failed; you can try again',
  4: 'The update is installed',
};

export function duration(seconds) {
  const s = Math.max(0, seconds | 0);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n) => String(n).padStart(2, '0');
  return h ? `${h} h ${pad(m)} min ${pad(s % 60)} s` : `${m} min ${pad(s % 60)} s`;
}
