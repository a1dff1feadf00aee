// Holds one session-era SDK client (1.32.2) across a restart of the server:
//   node restart_client.mjs http <url> <token>
//   node restart_client.mjs bridge <bridge> <url>     (token in ZOLVET_MCP_TOKEN)
// Connects, pings and lists the tools, prints {"ready": true}, then waits for
// a line on standard input (the test restarts the server meanwhile) and
// pings and lists again on the same client, printing one JSON line:
// {before, after} with, for each, {ping, tools} or {error}.
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [mode, ...rest] = process.argv.slice(2);
const transport = mode === 'http'
    ? new StreamableHTTPClientTransport(new URL(rest[0]), {
        requestInit: { headers: { Authorization: `Bearer ${rest[1]}` } },
    })
    : new StdioClientTransport({ command: rest[0], args: ['--url', rest[1]], env: { ...process.env }, stderr: 'pipe' });
const client = new Client({ name: 'zolvet-e2e-restart', version: '1.0.0' });
const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

async function round() {
    try {
        const ping = await client.ping();
        const listed = await client.listTools();
        return { ping, tools: listed.tools.length };
    } catch (e) {
        return { error: String(e && e.message ? e.message : e) };
    }
}

const out = {};
try {
    await client.connect(transport);
    out.before = await round();
} catch (e) {
    out.before = { error: String(e && e.message ? e.message : e) };
}
process.stdout.write(JSON.stringify({ ready: true }) + '\n');
await lines.next();
out.after = await round();
process.stdout.write(JSON.stringify(out) + '\n');
await client.close().catch(() => {});
process.exit(0);
