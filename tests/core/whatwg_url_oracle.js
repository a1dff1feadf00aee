// Reads one JSON object per line ({"input": ..., "base": ...} or
// {"pairs": [[name, value], ...]}) and answers, per line, what the URL
// interface of Node (a WHATWG-conformant implementation) makes of it.
'use strict';
const readline = require('readline');
const rl = readline.createInterface({ input: process.stdin });
const out = [];
rl.on('line', (line) => {
  const req = JSON.parse(line);
  if (req.pairs) {
    out.push(JSON.stringify({ form: new URLSearchParams(req.pairs).toString() }));
    return;
  }
  try {
    const u = req.base === undefined ? new URL(req.input) : new URL(req.input, req.base);
    out.push(JSON.stringify({
      href: u.href, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    }));
  } catch (e) {
    out.push(JSON.stringify({ failure: true }));
  }
});
rl.on('close', () => { process.stdout.write(out.join('\n') + '\n'); });
