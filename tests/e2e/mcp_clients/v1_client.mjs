// Drives the session-era SDK client (1.32.2) against an MCP endpoint:
//   node v1_client.mjs <url> <token> [<tool> <arguments JSON>]
// Connects (initialize), lists the tools, calls the tool when one is named,
// and prints one JSON line: {serverVersion, instructions, tools, call}.
// A failing step prints {"error": ...} for that step; the exit status is 0
// unless the client itself crashed.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, tool, args] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'zolvet-e2e-v1', version: '1.0.0' });
const out = {};
const failure = (e) => ({ error: String(e && e.message ? e.message : e), code: e && e.code !== undefined ? e.code : null });
try {
    await client.connect(transport);
    out.serverVersion = client.getServerVersion();
    out.instructions = client.getInstructions();
    out.capabilities = client.getServerCapabilities();
    const listed = await client.listTools();
    out.tools = listed.tools.map((t) => t.name);
    if (tool) {
        try {
            out.call = await client.callTool({ name: tool, arguments: JSON.parse(args || '{}') });
        } catch (e) {
            out.call = failure(e);
        }
    }
} catch (e) {
    out.connect = failure(e);
}
process.stdout.write(JSON.stringify(out) + '\n');
await client.close().catch(() => {});
process.exit(0);
