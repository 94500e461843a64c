// Export of the rows shown: CSV by RFC 4180 with cells defused against spreadsheet formulas
// (OWASP's list of starting characters), JSON with the rows' keys in order. A table of cases.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import './page_facts.mjs';
import { csvCell, csvHeader, csvLine, exportBlob, jsonLine } from '../../cmd_monitor/page/js/export.js';

describe('export', () => {
  it('defuses cells a spreadsheet would run, and quotes as RFC 4180 says', () => {
    const cases = [
      ['plain', 'plain'],
      ['=HYPERLINK("http://x.example","click")', '"\'=HYPERLINK(""http://x.example"",""click"")"'],
      ['=1+2', "'=1+2"],
      ['+1 555 0100', "'+1 555 0100"],
      ['-2+3', "'-2+3"],
      ['@SUM(A1:A9)', "'@SUM(A1:A9)"],
      ['\t=1', "'\t=1"],
      ['\r=1', '"\'\r=1"'],
      ['a,b', '"a,b"'],
      ['say "hi"', '"say ""hi"""'],
      ['line\nbreak', '"line\nbreak"'],
      ['inner =1', 'inner =1'],
      ["'already", "'already"],
      ['Zoë Ångström', 'Zoë Ångström'],
      ['', ''],
      [undefined, ''],
      [null, ''],
      // Numbers are numbers, a negative one included: no formula can hide in them.
      [-5, '-5'],
      [3, '3'],
    ];
    for (const [v, want] of cases) assert.equal(csvCell(v), want, JSON.stringify(v));
  });

  it('writes a header and CRLF lines in the order of the row keys', () => {
    const head = csvHeader();
    assert.match(head, /^srNo,firstName,lastName,email,status,claimedBy,claimedAt,doneAt,attempts,error,updatedAt\r\n$/);
    const line = csvLine({ srNo: 7, firstName: '=cmd', status: 'failed', error: 'a,"b"\nc', attempts: 2 });
    assert.equal(line, "7,'=cmd,,,failed,,,,2,\"a,\"\"b\"\"\nc\",\r\n");
    assert.equal(jsonLine({ status: 'done', srNo: 1, extra: 'x' }, true), '\n{"srNo":1,"status":"done"}');
  });

  it('makes the whole file in parts', async () => {
    const rows = Array.from({ length: 12001 }, (_, i) => ({ srNo: i + 1, status: i % 2 ? 'done' : 'failed', firstName: i === 5 ? '@x' : 'n' }));
    const places = rows.map((_, i) => i);
    const csv = await exportBlob('csv', places, (i) => rows[i]).text();
    const lines = csv.split('\r\n');
    assert.equal(lines.length, 12003); // header, rows, and the empty text after the last CRLF
    assert.equal(lines[6], "6,'@x,,,done,,,,,,");
    assert.equal(lines[12001], '12001,n,,,failed,,,,,,');
    const json = JSON.parse(await exportBlob('json', places, (i) => rows[i]).text());
    assert.equal(json.length, 12001);
    assert.deepEqual(json[5], { srNo: 6, firstName: '@x', status: 'done' });
    assert.deepEqual(JSON.parse(await exportBlob('json', [], (i) => rows[i]).text()), []);
    assert.equal(await exportBlob('csv', [], (i) => rows[i]).text(), csvHeader());
  });
});
