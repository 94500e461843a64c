// The build's joiner of the page's files (cmake/join_page.cmake): directives replaced by the files
// they name, indented as the directive, everything else byte for byte; a broken directive or a
// missing file fails the build with its reason.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const script = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'cmake', 'join_page.cmake');
const dir = mkdtempSync(join(tmpdir(), 'join-page-'));
after(() => rmSync(dir, { recursive: true, force: true }));

function join_(shell, files) {
  mkdirSync(join(dir, 'js'), { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
  writeFileSync(join(dir, 'shell.html'), shell);
  rmSync(join(dir, 'out.html'), { force: true });
  const r = spawnSync('cmake', [`-DINPUT=${join(dir, 'shell.html')}`, `-DOUTPUT=${join(dir, 'out.html')}`, '-P', script], { encoding: 'utf8' });
  return { status: r.status, out: r.status === 0 ? readFileSync(join(dir, 'out.html'), 'utf8') : null, err: r.stderr };
}

describe('joining the page', () => {
  it('puts each file in place of its directive, indented as the directive', () => {
    const cases = [
      {
        name: 'indented, with blank lines kept unindented',
        shell: '<script>\n  <!-- include js/a.js -->\n</script>\n',
        files: { 'js/a.js': 'const a = 1;\n\nif (a) {\n  f("x;y\\\\n");\n}\n' },
        want: '<script>\n  const a = 1;\n\n  if (a) {\n    f("x;y\\\\n");\n  }\n</script>\n',
      },
      {
        name: 'two files, in order, and text around them as it is',
        shell: '<p>$[x] ; é</p>\n<!-- include b.css -->\n<!-- include js/a.js -->\ntail without newline',
        files: { 'b.css': 'p { color: red; }\n', 'js/a.js': 'x();' },
        want: '<p>$[x] ; é</p>\np { color: red; }\nx();\ntail without newline',
      },
      { name: 'no directive', shell: 'just text\n', files: {}, want: 'just text\n' },
      {
        name: 'a directive in an included file stays as it is',
        shell: '<!-- include js/a.js -->\n',
        files: { 'js/a.js': '<!-- include js/b.js -->\n' },
        want: '<!-- include js/b.js -->\n',
      },
    ];
    for (const c of cases) {
      const r = join_(c.shell, c.files);
      assert.equal(r.status, 0, `${c.name}: ${r.err}`);
      assert.equal(r.out, c.want, c.name);
    }
  });

  it('fails on a missing file or a directive that is not alone on its line', () => {
    const cases = [
      ['<!-- include js/missing.js -->\n', /js\/missing\.js does not exist/],
      ['x <!-- include js/a.js -->\n', /alone on its line/],
      ['<!-- include js/a.js --> y\n', /end its line/],
      ['<!-- include js/a.js\n-->\n', /end its line/],
    ];
    for (const [shell, reason] of cases) {
      const r = join_(shell, { 'js/a.js': 'a();\n' });
      assert.notEqual(r.status, 0, shell);
      // CMake wraps its messages: compare them as one line.
      assert.match(r.err.replace(/\s+/g, ' '), reason, shell);
    }
  });
});
