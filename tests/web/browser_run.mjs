// What the browser scripts share: steps that print how each went, and a page of Debian's
// chromium (never a downloaded browser) at a given size, its script errors collected.
import { chromium } from 'playwright-core';

// Steps named in the output with `tag` in front (none when empty); finish() prints the counts
// and ends the process, with status 1 when a step failed.
export function stepper(tag) {
  const prefix = tag ? `[${tag}] ` : '';
  const run = { passed: 0, failed: 0 };
  run.step = async (name, fn) => {
    try {
      await fn();
      run.passed++;
      console.log(`ok   ${prefix}${name}`);
    } catch (e) {
      run.failed++;
      console.log(`FAIL ${prefix}${name}\n${e && e.stack ? e.stack : e}`);
      throw e;
    }
  };
  run.finish = () => {
    console.log(`${run.passed} passed, ${run.failed} failed`);
    process.exit(run.failed ? 1 : 0);
  };
  return run;
}

// A browser with one page of `width` x `height`, as a phone when `mobile`; dialogs are
// accepted and the page's script errors gathered in `pageErrors`.
export async function openPage({ width, height, mobile }) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
  });
  const context = await browser.newContext({
    viewport: { width, height },
    deviceScaleFactor: mobile ? 2 : 1,
    isMobile: mobile,
    hasTouch: mobile,
    locale: 'zh-CN',
  });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  return { browser, context, page, pageErrors };
}
