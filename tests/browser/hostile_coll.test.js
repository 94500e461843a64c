// A collection name given on the command line reaches the page's title and script; whatever it
// holds, it must stay text there.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openPage, startDatabase, startMonitor } from './harness.js';

const TITLE = 'VORN Filler Monitor — ';

const names = [
  `x'"</script><script>window.pwned=1</script>`,
  `</title><script>window.pwned=1</script><title>`,
  `\\';window.pwned=1;//`,
  `<!--<script>window.pwned=1//`,
  `a&amp;b\u2028c`,
  `1+1=2 \`+\` ==> '+'`,
];

describe('collection name from the command line', { timeout: 120000 }, () => {
  let db, browser;

  before(async () => {
    db = await startDatabase();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await db?.destroy();
  });

  for (const name of names) {
    it(`stays text: ${JSON.stringify(name).replace(/\u2028/g, "\\u2028")}`, async () => {
      const monitor = await startMonitor(db.uri, name);
      try {
        const { page, log } = await openPage(browser, monitor.url);
        // The overview answers without any row, so it shows the script ran to its end.
        await page.waitForFunction(() => document.getElementById('o-f-total').textContent === '0');
        await page.waitForFunction(() => document.getElementById('s-total').textContent === '0');

        assert.equal(await page.title(), TITLE + name);
        // In the markup the title holds no tag and the script no closing tag but its own.
        const html = await (await fetch(monitor.url)).text();
        const title = html.slice(html.indexOf('<title>') + 7, html.indexOf('</title>'));
        assert.doesNotMatch(title, /[<>]/);
        assert.equal(html.match(/<\/script/gi).length, 1);
        assert.equal(html.match(/<script/gi).length, 1);
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        assert.equal(await page.$$eval('script', (s) => s.length), 1);
        assert.deepEqual(log.dialogs, []);
        assert.deepEqual(log.pageErrors, []);
        // No option matches, so the drop-down selects none, and neither card is marked active.
        assert.equal(await page.$eval('#coll-sel', (s) => s.selectedIndex), -1);
        for (const id of ['o-f-active', 'o-s-active']) {
          assert.equal(await page.$eval(`#${id}`, (e) => getComputedStyle(e).display), 'none', id);
        }
        // The overview names the same active collection the page was made for.
        const overview = await (await fetch(`${monitor.url}api/stats-all`)).json();
        assert.equal(overview.active, name);
        await page.close();
      } finally {
        await monitor.stop();
      }
    });
  }
});
