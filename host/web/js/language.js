// The language menu in the top bar, and keeping the singer's choice: through
// the host's settings when it has them, in the page's own storage otherwise.

import { host, $ } from './state.js';
import { language, setLanguage, applyTranslations } from './i18n.js';

const SETTING = 'language';
const STORAGE_KEY = 'zantaro.studio.language';
const COMMAND_TIMEOUT_MS = 10000;

const known = (v) => v === 'en' || v === 'vi';

function store(lang) {
  if (host.available()) {
    host.command('settings.set', { name: SETTING, value: lang }, { timeoutMs: COMMAND_TIMEOUT_MS }).catch(() => {});
    return;
  }
  try {
    localStorage.setItem(STORAGE_KEY, lang);
  } catch (e) { /* storage refused: the choice lasts this session */ }
}

async function stored() {
  if (host.available()) {
    try {
      const reply = await host.command('settings.get', { name: SETTING }, { timeoutMs: COMMAND_TIMEOUT_MS });
      return reply && reply.ok !== false ? reply.value : null;
    } catch (e) {
      return null;
    }
  }
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch (e) {
    return null;
  }
}

export function wireLanguage() {
  const menu = $('languageSelect');
  document.documentElement.lang = language();
  applyTranslations(document);
  menu.value = language();
  let chosen = false; // a choice made before the stored one arrives wins
  menu.addEventListener('change', () => {
    chosen = true;
    setLanguage(menu.value);
    store(language());
  });
  stored().then((lang) => {
    if (chosen || !known(lang)) return;
    setLanguage(lang);
    menu.value = language();
  });
}
