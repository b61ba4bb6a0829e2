// Peer of the REST benchmark: Node's own http module answering
// GET /datasnap/rest/TServerMethods1/ReverseString/<text> with {"result":["<text reversed>"]},
// as quillon-server's REST service does (keep-alive as Node does by default).
//   usage: node bench/node_rest_peer.js --port N
'use strict';
const http = require('http');

const portAt = process.argv.indexOf('--port');
const port = portAt > 0 ? Number(process.argv[portAt + 1]) : 8090;
const prefix = '/datasnap/rest/TServerMethods1/ReverseString/';

http.createServer((req, res) => {
  if (req.method !== 'GET' || !req.url.startsWith(prefix)) {
    res.writeHead(404, { 'Content-Length': '0' });
    res.end();
    return;
  }
  const text = decodeURIComponent(req.url.slice(prefix.length));
  const body = JSON.stringify({ result: [Array.from(text).reverse().join('')] });
  res.writeHead(200, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}).listen(port, '127.0.0.1');
