// Drives the 2026-07-28 client (2.3.1) through zolvet-mcp-bridge, which its
// StdioClientTransport starts:   node stdio_v2_listen.mjs <bridge> <url>
// Connects, opens listen() for tool-list changes and prints one JSON line per
// step as it happens, so the test can act between them:
//   {"listening": honoredFilter}, {"changed": method} for each change,
//   {"closed": reason} when the subscription ends ("graceful" when the server
//   ended it with its final response), or {"failure": {step, error, code}}.
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

const [bridge, url] = process.argv.slice(2);
const say = (line) => process.stdout.write(JSON.stringify(line) + '\n');
const transport = new StdioClientTransport({ command: bridge, args: ['--url', url], env: { ...process.env } });
const client = new Client({ name: 'zolvet-e2e-listener', version: '1.0.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } });
let step = 'connect';
try {
    await client.connect(transport);
    client.setNotificationHandler('notifications/tools/list_changed', () =>
        say({ changed: 'notifications/tools/list_changed' }));
    step = 'listen';
    const subscription = await client.listen({ toolsListChanged: true });
    say({ listening: subscription.honoredFilter });
    say({ closed: await subscription.closed });
} catch (e) {
    say({ failure: { step, error: String(e && e.message ? e.message : e), code: e && e.code !== undefined ? e.code : null } });
}
await client.close().catch(() => {});
process.exit(0);
