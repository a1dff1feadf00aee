// The session-era SDK's low-level server (1.32.2) answering tools/list with a
// given tool list, stateless with JSON replies and a new server for every
// request: the reference peer of bench/mcp_endpoint.py's tools/list case.
//   node sdk_list_server.mjs <port> <tools.json>
// Prints "listening" once it accepts connections.
import fs from 'node:fs';
import http from 'node:http';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const port = Number(process.argv[2]);
const tools = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));

http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const server = new Server({ name: 'list', version: '1.0.0' }, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, body ? JSON.parse(body) : undefined);
}).listen(port, '127.0.0.1', () => console.log('listening'));
