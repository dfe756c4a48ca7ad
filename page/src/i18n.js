// The page's languages: English and six others. Every text the page shows
// comes from a message table (locales/*.js) with placeholders, so a sentence
// is translated whole. The language is the one kept in the browser when the
// user chose one, else the first of the browser's languages the page has.
import en from './locales/en.js';
import de from './locales/de.js';
import fr from './locales/fr.js';
import es from './locales/es.js';
import ja from './locales/ja.js';
import zh from './locales/zh-CN.js';
import ru from './locales/ru.js';

const LANGUAGE_KEY = 'text-editor.language';
const TABLES = { en, de, fr, es, ja, 'zh-CN': zh, ru };
export const LANGUAGES = [
  ['en', 'English'],
  ['de', 'Deutsch'],
  ['es', 'Español'],
  ['fr', 'Français'],
  ['ja', '日本語'],
  ['ru', 'Русский'],
  ['zh-CN', '简体中文'],
];

// The page's language for a browser language tag (de-AT: de; zh, zh-CN,
// zh-Hans, zh-SG: Simplified Chinese), or null.
export function languageFor(tag) {
  const lower = String(tag).toLowerCase();
  if (/^zh(-(cn|sg|hans)(-.*)?)?$/.test(lower)) return 'zh-CN';
  const base = lower.split('-')[0];
  return base !== 'zh' && TABLES[base] ? base : null;
}

function chosenLanguage() {
  const kept = localStorage.getItem(LANGUAGE_KEY);
  if (kept && TABLES[kept]) return kept;
  for (const tag of navigator.languages || [navigator.language]) {
    const language = languageFor(tag);
    if (language) return language;
  }
  return 'en';
}

let current = chosenLanguage();
let plurals = new Intl.PluralRules(current);

export const currentLanguage = () => current;

// The message KEY with its {placeholders} filled from PARAMS; a message of
// plural forms takes the form of PARAMS.count (a "zero" form for 0 where the
// table has one).
export function t(key, params = {}) {
  let message = TABLES[current][key] ?? en[key] ?? key;
  if (typeof message === 'object') {
    const form = params.count === 0 && message.zero ? 'zero' : plurals.select(params.count);
    message = message[form] ?? message.other;
  }
  return message.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
}

// CodeMirror's own words in the current language.
export function editorPhrases() {
  const phrases = {};
  for (const key of Object.keys(en)) {
    if (key.startsWith('cm.')) phrases[key.slice(3)] = t(key);
  }
  return phrases;
}

// The texts of the page's elements: data-i18n (text), data-i18n-label
// (aria-label) and data-i18n-title (title).
export function translatePage(root = document) {
  document.documentElement.lang = current;
  for (const element of root.querySelectorAll('[data-i18n]')) element.textContent = t(element.dataset.i18n);
  for (const element of root.querySelectorAll('[data-i18n-label]')) {
    element.setAttribute('aria-label', t(element.dataset.i18nLabel));
  }
  for (const element of root.querySelectorAll('[data-i18n-title]')) element.title = t(element.dataset.i18nTitle);
}

// The user's choice, kept in the browser.
export function setLanguage(language) {
  if (!TABLES[language]) return;
  current = language;
  plurals = new Intl.PluralRules(current);
  localStorage.setItem(LANGUAGE_KEY, language);
  translatePage();
}
