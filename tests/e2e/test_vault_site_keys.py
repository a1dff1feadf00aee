"""vault_site_keys through zolvet-host: hosts to their registrable domains."""


def test_hosts_map_to_their_site_keys_in_order(host):
    hosts = ["Login.Example.COM.", "mail.example.co.uk", "co.uk", "localhost", "192.168.1.10", "[::1]",
             "foo.internal", "example.com:8080", "shop.city.kawasaki.jp", "b\u00fccher.de"]
    assert host.call("vault_site_keys", {"hosts": hosts}) == [
        "example.com", "example.co.uk", None, None, None, None, "foo.internal", "example.com:8080",
        "city.kawasaki.jp", None]
    assert host.call("vault_site_keys", {"hosts": []}) == []


def test_only_the_first_2000_hosts_are_keyed(host):
    hosts = [f"www.d{i}.com" for i in range(2500)]
    keys = host.call("vault_site_keys", {"hosts": hosts})
    assert keys == [f"d{i}.com" for i in range(2000)]


def test_hosts_must_be_an_array_of_strings(host):
    for args in [{}, {"hosts": "example.com"}, {"hosts": ["example.com", 7]}, {"hosts": None}]:
        assert host.error_of("vault_site_keys", args).startswith("invalid args `hosts` for command `vault_site_keys`")
    # Past the 2000th host every element is still checked.
    hosts = ["example.com"] * 2100 + [None]
    assert host.error_of("vault_site_keys", {"hosts": hosts}).startswith("invalid args `hosts`")
