// Drives the session-era SDK client (1.32.2) through zolvet-mcp-bridge, which
// its StdioClientTransport starts:
//   node stdio_v1_client.mjs <bridge> <url> <client name> [<tool> <arguments JSON>]
// The bridge inherits this process's environment (ZOLVET_MCP_TOKEN). Connects,
// lists the tools, calls the tool when one is named, and prints one JSON line:
// {serverVersion, tools, call} or {"connect": {error, code}}, plus the
// bridge's standard error as `stderr`.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, url, name, tool, args] = process.argv.slice(2);
const transport = new StdioClientTransport({
    command: bridge, args: ['--url', url], env: { ...process.env }, stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', (chunk) => { stderr += chunk; });
const client = new Client({ name, version: '1.0.0' });
const out = {};
const failure = (e) => ({ error: String(e && e.message ? e.message : e), code: e && e.code !== undefined ? e.code : null });
try {
    await client.connect(transport);
    out.serverVersion = client.getServerVersion();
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
await client.close().catch(() => {});
out.stderr = stderr;
process.stdout.write(JSON.stringify(out) + '\n');
process.exit(0);
