// The text of a reply as it arrives, split into the rows of a whole list. Rows are flat JSON
// objects: a row ends at the "}" that closes its "{", outside strings. A reply that is no whole
// list is kept whole and parsed at its end.
export class ListText {
  constructor(partRows, firstPartRows = partRows) {
    this.partRows = partRows;
    this.limit = firstPartRows; // rows in the part being gathered
    this.kind = ''; // '' until known, then 'list' or 'other'
    this.head = null; // { token, count } of a whole list
    this.buf = ''; // text of the list not yet given out
    this.start = 0; // where in buf the rows not yet given out begin
    this.at = 0; // where scanning goes on in buf (past its end after a trailing backslash)
    this.depth = 0;
    this.inString = false;
    this.rows = 0; // complete rows in buf
    this.rowsEnd = 0; // where the last complete row in buf ends
    this.tail = null; // text after the list's "]", once it has come
    this.pieces = []; // the text of any other reply
  }

  // Takes the next piece of text; `emit(text)` gets each part of complete rows ("{...},{...}").
  push(piece, emit) {
    if (this.kind === 'other') return void this.pieces.push(piece);
    if (this.tail !== null) return void (this.tail += piece);
    this.buf += piece;
    if (this.kind === '') {
      const m = /^\{"token":"([0-9]*)","count":([0-9]+),"rows":(\[|null)/.exec(this.buf);
      if (!m) {
        // Not the head of a whole list, or not all of it yet.
        if (this.buf.length > 64 || !'{"token":"'.startsWith(this.buf.slice(0, 10))) {
          this.kind = 'other';
          this.pieces.push(this.buf);
          this.buf = '';
        }
        return;
      }
      this.kind = 'list';
      this.head = { token: m[1], count: Number(m[2]) };
      this.buf = this.buf.slice(m[0].length);
      if (m[3] === 'null') {
        this.tail = this.buf;
        this.buf = '';
        return;
      }
    }
    this.scan(emit);
  }

  scan(emit) {
    const s = this.buf;
    let i = this.at;
    let depth = this.depth;
    let inString = this.inString;
    let backslash = -1; // the next backslash at or after i (s.length for none), once looked up
    for (; i < s.length; i++) {
      if (inString) {
        // Most of the text is in strings: jump to the next quote, or to a backslash before it.
        if (backslash < i) {
          backslash = s.indexOf('\\', i);
          if (backslash < 0) backslash = s.length;
        }
        let quote = s.indexOf('"', i);
        if (quote < 0) quote = s.length;
        if (backslash < quote) {
          i = backslash + 1; // and the loop's step skips the escaped character
        } else if (quote < s.length) {
          i = quote;
          inString = false;
        } else {
          i = s.length - 1;
        }
        continue;
      }
      const c = s.charCodeAt(i);
      if (c === 34) inString = true;
      else if (c === 123 || c === 91) depth++;
      else if (c === 125) {
        if (--depth === 0) {
          this.rowsEnd = i + 1;
          if (++this.rows === this.limit) {
            this.give(emit);
            this.limit = this.partRows;
          }
        }
      } else if (c === 93) {
        if (depth === 0) {
          this.tail = s.slice(i + 1);
          break;
        }
        depth--;
      }
    }
    this.depth = depth;
    this.inString = inString;
    if (this.tail !== null) {
      this.give(emit);
      this.buf = '';
      return;
    }
    // What was given out is dropped; the rest waits for more text.
    const from = this.start;
    this.buf = s.slice(from);
    this.at = i - from;
    this.rowsEnd -= from;
    this.start = 0;
  }

  // Gives out the complete rows in buf as one part.
  give(emit) {
    if (this.rows === 0) return;
    const text = this.buf.slice(this.start, this.rowsEnd).replace(/^[\s,]+/, '');
    this.start = this.rowsEnd;
    this.rows = 0;
    emit(text);
  }

  // The reply once it has all come: a whole list's head (its rows given out), or the parsed reply.
  end(emit) {
    if (this.kind !== 'list') return JSON.parse(this.pieces.join('') + this.buf);
    if (this.tail === null || !/^\s*\}\s*$/.test(this.tail)) throw new Error('the list of rows ended early');
    return { token: this.head.token, count: this.head.count, parted: true };
  }
}
