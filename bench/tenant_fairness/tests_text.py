"""The Test files of the tenant fairness benchmark, as the script check
share benchmark (bench/script_check_share/load.py) writes them: four whose
script, a 250,000-digit BigInt literal, runs to the check's limit, and one
light one."""


def test_file(name, script):
    return (f'apiVersion = "v1"\nkind = "Test"\n\n[metadata]\nname = "{name}"\nowner = "admins"\n\n'
            f"[spec]\ntimeout = \"30s\"\nscript = '''{script}'''\n[spec.browser]\n"
            'startUrl = "https://shop.example/"\n')


HEAVY_FILES = [{"path": f"tests/{n}.toml", "content": test_file(n, "x = " + "7" * 250_000 + "n;")}
               for n in "abcd"]
LIGHT_FILES = [{"path": "tests/light.toml",
                "content": test_file("light", 'app.click({ role: "button", name: "OK" });')}]
