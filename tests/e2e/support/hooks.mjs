// The browser and the running program a suite shares: registered as the
// suite's (or the file's) before and after hooks, in the order they are
// called among its other hooks. The handles are set once the suite starts.

import { after, before } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { startShell } from './shell.mjs';

// { browser }
export function useBrowser(launchOptions) {
  const live = { browser: null };
  before(async () => {
    live.browser = await launchBrowser(launchOptions);
  });
  after(async () => {
    await live.browser?.close();
  });
  return live;
}

// { browser, shell }: the browser, then the program started with options (or
// with what options() gives, called once the browser runs); the program ends
// first.
export function useShell(options = {}) {
  const live = { browser: null, shell: null };
  before(async () => {
    live.browser = await launchBrowser();
    live.shell = await startShell(typeof options === 'function' ? await options() : options);
  });
  after(async () => {
    await live.shell?.stop();
    await live.browser?.close();
  });
  return live;
}
