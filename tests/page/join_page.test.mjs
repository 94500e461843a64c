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

// Joins `shell` with `files` beside it; `built` are files in two other folders, named in SEARCH.
function join_(shell, files, built = null) {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(join(dir, 'js'), { recursive: true });
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  const search = [];
  for (const [k, folder] of (built ?? []).entries()) {
    const at = join(dir, `built${k}`);
    search.push(at);
    for (const [name, text] of Object.entries(folder)) {
      mkdirSync(dirname(join(at, name)), { recursive: true });
      writeFileSync(join(at, name), text);
    }
  }
  writeFileSync(join(dir, 'shell.html'), shell);
  const args = [`-DINPUT=${join(dir, 'shell.html')}`, `-DOUTPUT=${join(dir, 'out.html')}`];
  if (built) args.push(`-DSEARCH=${search.join(';')}`);
  const r = spawnSync('cmake', [...args, '-P', script], { encoding: 'utf8' });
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

  it('looks for a file beside the shell first, then in each folder of SEARCH in turn', () => {
    const shell = '<script>\n  <!-- include bundle/a.js -->\n</script>\n';
    const cases = [
      { name: 'beside the shell', files: { 'bundle/a.js': 'here();\n' }, built: [{ 'bundle/a.js': 'first();\n' }], want: 'here();' },
      { name: 'only in the first folder', files: {}, built: [{ 'bundle/a.js': 'first();\n' }, { 'bundle/a.js': 'second();\n' }], want: 'first();' },
      { name: 'only in the second folder', files: {}, built: [{}, { 'bundle/a.js': 'second();\n' }], want: 'second();' },
    ];
    for (const c of cases) {
      const r = join_(shell, c.files, c.built);
      assert.equal(r.status, 0, `${c.name}: ${r.err}`);
      assert.equal(r.out, `<script>\n  ${c.want}\n</script>\n`, c.name);
    }
    const missing = join_(shell, {}, [{ 'bundle/b.js': 'b();\n' }, {}]);
    assert.notEqual(missing.status, 0);
    assert.match(missing.err.replace(/\s+/g, ' '), /bundle\/a\.js does not exist/);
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
