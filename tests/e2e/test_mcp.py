"""The MCP server's commands as the interface sees them through zolvet-host."""


def test_usage_drain_answers_an_empty_list_before_any_tool_call(host):
    assert host.call("mcp_usage_drain") == []
    assert host.call("mcp_usage_drain") == []
