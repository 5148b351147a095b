// What the console says about codes and states, from the language tables.
import { hasText, t } from './i18n.js';

const LOCAL_BASE = 0x02010000;

// The sentence for a reply that failed: the cloud's own refusal when it
// sent one, else the local code's sentence. override maps a code (or
// "cloud", the advice after a refusal) to the key of its sentence for one
// action.
export function errorSentence(reply, override = {}) {
  const code = reply.status;
  const warn = reply.warnCode >>> 0;
  if (warn && (warn & 0xffff0000) !== LOCAL_BASE) {
    return t('cloud.refused', { reason: cloudReason(reply), advice: t(override.cloud || 'cloud.advice') });
  }
  if (override[code]) return t(override[code]);
  return hasText(`code.${code}`) ? t(`code.${code}`) : t('code.unknown', { code });
}

// The cloud's own reason in a reply, as a phrase; '' when it gave none.
export function cloudReason(reply) {
  const warn = reply ? reply.warnCode >>> 0 : 0;
  if (!warn || (warn & 0xffff0000) === LOCAL_BASE) return '';
  return reply.warnMsg ? t('cloud.reason', { msg: reply.warnMsg, code: warn })
    : t('cloud.noReason', { code: warn });
}

// Acceleration states and their tone; {why} takes the cloud's reason.
const TONES = { 0: '', 1: 'busy', 2: 'bad', 3: 'busy', 4: 'bad', 6: 'bad', 8: 'good', 9: 'busy', 11: 'busy', 12: 'busy' };

export function stateWords(state, reply = null) {
  const reason = cloudReason(reply);
  const why = reason ? t('state.why', { reason }) : '';
  if (!(state in TONES)) return [t('state.unknown', { state, why }), 'bad'];
  return [t(`state.${state}`, { why }), TONES[state]];
}

export const ACTIVE = new Set([1, 3, 8, 9, 11, 12]);

export function stabilityWord(n) {
  return hasText(`stab.${n}`) ? t(`stab.${n}`) : '–';
}

// The application's device type codes, in the order offered.
export const DEVICE_TYPES = [1, 7, 5, 6, 2, 8, 3, 4, 99, 0];

export function deviceTypeName(code) {
  return t(DEVICE_TYPES.includes(code) ? `type.${code}` : 'type.0');
}

export function upgradeWords(state) {
  return hasText(`up.${state}`) ? t(`up.${state}`) : t('plug.stateN', { n: state });
}

export function duration(seconds) {
  const s = Math.max(0, seconds | 0);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n) => String(n).padStart(2, '0');
  return h ? t('dur.hms', { h, m: pad(m), s: pad(s % 60) }) : t('dur.ms', { m, s: pad(s % 60) });
}
