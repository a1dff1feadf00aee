// Drives the 2026-07-28 client (2.3.1, pinned to that revision) against an
// MCP endpoint:   node v2_client.mjs <url> <token>
// Connects through server/discover, lists the tools, opens listen() for tool
// and resource list changes and prints one JSON line:
// {serverVersion, instructions, tools, honoredFilter}, or {"error": ...} for
// the step that failed.
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const [url, token] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'zolvet-e2e-v2', version: '1.0.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } });
const out = {};
const failure = (step, e) => ({ step, error: String(e && e.message ? e.message : e), code: e && e.code !== undefined ? e.code : null });
let step = 'connect';
try {
    await client.connect(transport);
    out.serverVersion = client.getServerVersion();
    out.instructions = client.getInstructions();
    step = 'tools/list';
    const listed = await client.listTools();
    out.tools = listed.tools.map((t) => t.name);
    step = 'listen';
    const subscription = await client.listen({ toolsListChanged: true, resourcesListChanged: true });
    out.honoredFilter = subscription.honoredFilter;
    await subscription.close();
} catch (e) {
    out.failure = failure(step, e);
}
process.stdout.write(JSON.stringify(out) + '\n');
await client.close().catch(() => {});
process.exit(0);
