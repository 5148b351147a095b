// The page's language: English or Simplified Chinese, the owner's choice
// (remembered in this browser) or else the browser's own languages. Every
// text the page shows comes from the table of that language, i18n/LANG.js.

const LANG_KEY = 'acc-console-lang';
export const LANGS = ['en', 'zh'];

let table = {};
let current = 'en';

export function language() {
  return current;
}

export function pickLanguage() {
  let saved = null;
  try {
    saved = localStorage.getItem(LANG_KEY);
  } catch {
    saved = null;
  }
  if (LANGS.includes(saved)) return saved;
  for (const l of navigator.languages?.length ? navigator.languages : [navigator.language || '']) {
    const tag = String(l).toLowerCase();
    // every Chinese variant reads the simplified table better than English
    if (tag === 'zh' || tag.startsWith('zh-')) return 'zh';
    if (tag === 'en' || tag.startsWith('en-')) return 'en';
  }
  return 'en';
}

// Loads a language's table and puts its texts into the page's markup.
export async function setLanguage(lang, remember = false) {
  let want = LANGS.includes(lang) ? lang : 'en';
  let mod;
  try {
    mod = await import(`./i18n/${want}.js`);
  } catch (e) {
    // a table that does not load: English rather than a page of keys
    if (want === 'en') throw e;
    want = 'en';
    mod = await import('./i18n/en.js');
  }
  table = mod.default;
  current = want;
  if (remember) {
    try {
      localStorage.setItem(LANG_KEY, current);
    } catch {
      // private mode: the choice lasts for this page only
    }
  }
  document.documentElement.lang = t('html.lang');
  document.title = t('page.title');
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
}

// The text of key with {name} filled from vars; a missing key shows as
// itself, so it is seen rather than silently blank.
export function t(key, vars = {}) {
  const s = table[key];
  if (s === undefined) return key;
  return s.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
}

export function hasText(key) {
  return key in table;
}

// A date and time in the page's language (seconds or a Date).
export function dateTime(when) {
  const d = when instanceof Date ? when : new Date(when * 1000);
  return new Intl.DateTimeFormat(current === 'zh' ? 'zh-CN' : 'en-GB',
    { dateStyle: 'medium', timeStyle: 'short' }).format(d);
}

export function clock(when = new Date()) {
  return new Intl.DateTimeFormat(current === 'zh' ? 'zh-CN' : 'en-GB', { timeStyle: 'medium' }).format(when);
}
