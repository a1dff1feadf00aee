// The session-era SDK's own server (1.32.2), stateful with JSON replies and
// one echo tool: the reference peer of bench/mcp_endpoint.py.
//   node sdk_echo_server.mjs <port>
// Prints "listening" once it accepts connections.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const port = Number(process.argv[2]);
const transports = new Map();

async function sessionFor(id) {
    if (id && transports.has(id)) return transports.get(id);
    const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (sid) => transports.set(sid, transport),
    });
    const server = new McpServer({ name: 'echo', version: '1.0.0' });
    server.registerTool('echo', { inputSchema: { text: z.string().optional() } },
        async ({ text }) => ({ content: [{ type: 'text', text: text ?? '' }] }));
    await server.connect(transport);
    return transport;
}

http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const transport = await sessionFor(req.headers['mcp-session-id']);
    await transport.handleRequest(req, res, body ? JSON.parse(body) : undefined);
}).listen(port, '127.0.0.1', () => console.log('listening'));
