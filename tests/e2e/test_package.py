"""The installed layout and the Debian package: what a user's system gets."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path
from xml.etree import ElementTree

import desktop_driver as d

SOURCE_DIR = Path(__file__).resolve().parents[2]
ENTRY_SOURCE = SOURCE_DIR / "packaging/de.vorblin.vorblin.desktop"
ENTRY_NAME = f"{d.APP_ID}.desktop"
METAINFO_NAME = f"{d.APP_ID}.metainfo.xml"
METAINFO_SOURCE = SOURCE_DIR / "packaging" / METAINFO_NAME
ICON_SIZES = sorted(path.parent.parent.name
                    for path in (SOURCE_DIR / "icons/hicolor").glob(f"*/apps/{d.APP_ID}.png"))


def entry_keys(path):
    keys = {}
    for line in path.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            keys[key] = value
    return keys


@unittest.skipUnless(shutil.which("desktop-file-validate"), "desktop-file-validate is missing")
class DesktopEntry(unittest.TestCase):
    def test_the_entry_is_valid_where_it_is_installed(self):
        prefix = d.installed_prefix()
        installed = prefix / "share/applications" / ENTRY_NAME
        self.assertTrue(installed.is_file(), f"{installed} is not installed")
        for path in (ENTRY_SOURCE, installed):
            done = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""), path)

    def test_the_entry_leads_to_the_installed_program_and_icons(self):
        prefix = d.installed_prefix()
        keys = entry_keys(prefix / "share/applications" / ENTRY_NAME)
        self.assertEqual(keys["Name"], "Vorblin")
        self.assertEqual(keys["Categories"], "Office;Finance;")
        # Exec is looked up on PATH, where the package puts the symlink.
        program = prefix / "bin" / keys["Exec"]
        self.assertTrue(program.is_symlink())
        self.assertEqual(os.readlink(program), "../lib/vorblin/vorblin")
        self.assertTrue(os.access(program.resolve(), os.X_OK))
        self.assertTrue(os.access(prefix / "lib/vorblin/vorblin-backend", os.X_OK))
        # The icon theme finds the icon by the entry's Icon name, in every size that is shipped.
        self.assertGreaterEqual(len(ICON_SIZES), 3, ICON_SIZES)
        for size in ICON_SIZES:
            icon = prefix / "share/icons/hicolor" / size / "apps" / (keys["Icon"] + ".png")
            self.assertTrue(icon.is_file(), f"missing {icon}")
            self.assertEqual(icon.read_bytes()[:8], b"\x89PNG\r\n\x1a\n", icon)


@unittest.skipUnless(shutil.which("appstreamcli"), "appstreamcli is missing")
class AppStreamMetadata(unittest.TestCase):
    """What software centres read: valid on its own and together with the installed tree, and
    naming the same application as the desktop entry and the icons."""

    def test_the_metadata_is_valid_in_the_source_and_installed(self):
        prefix = d.installed_prefix()
        self.assertTrue((prefix / "share/metainfo" / METAINFO_NAME).is_file())
        for command in (["validate", "--no-net", "--pedantic", str(METAINFO_SOURCE)],
                        # The installed tree: the launchable desktop entry must be there too.
                        ["validate-tree", "--no-net", str(prefix)]):
            done = subprocess.run(["appstreamcli", *command], capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_the_metadata_names_the_application_its_entry_and_its_screenshot(self):
        root = ElementTree.parse(METAINFO_SOURCE).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), d.APP_ID)
        self.assertEqual(root.findtext("launchable[@type='desktop-id']"), ENTRY_NAME)
        self.assertEqual(entry_keys(ENTRY_SOURCE)["Icon"], d.APP_ID)
        self.assertEqual(root.findtext("name"), entry_keys(ENTRY_SOURCE)["Name"])
        # English (untagged) and German, for the summary and for every paragraph and item.
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        for tag in ("summary", "description/p", "description/ul/li"):
            languages = [element.get(lang) for element in root.findall(tag)]
            self.assertEqual(languages.count(None), languages.count("de"), tag)
            self.assertGreater(languages.count(None), 0, tag)
        self.assertIsNotNone(root.find("content_rating[@type='oars-1.1']"))
        self.assertTrue(root.findtext("project_license"))
        # The screenshot that is published is the one kept here, at the size the file states.
        image = root.find("screenshots/screenshot[@type='default']/image")
        shot = SOURCE_DIR / "packaging/screenshots" / image.text.rsplit("/", 1)[1]
        header = shot.read_bytes()[:24]
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n", shot)
        size = (int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big"))
        self.assertEqual(size, (int(image.get("width")), int(image.get("height"))))


@unittest.skipUnless(all(map(shutil.which, ("cpack", "dpkg-deb", "dpkg-shlibdeps"))),
                     "cpack, dpkg-deb or dpkg-shlibdeps is missing")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = Path(tempfile.mkdtemp(prefix="vorblin-e2e-deb-"))
        config = d.BUILD_DIR / "CPackConfig.cmake"
        done = subprocess.run(["cpack", "-G", "DEB", "--config", str(config), "-B", str(cls.out)],
                              capture_output=True, text=True, timeout=240)
        cls.log = done.stdout + done.stderr
        debs = list(cls.out.glob("*.deb"))
        cls.deb = debs[0] if done.returncode == 0 and len(debs) == 1 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def setUp(self):
        self.assertIsNotNone(self.deb, "cpack did not build one package:\n" + self.log)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", str(self.deb), name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_file_list(self):
        listing = subprocess.run(["dpkg-deb", "-c", str(self.deb)], capture_output=True, text=True,
                                 check=True).stdout
        entries = {}
        for line in listing.splitlines():
            mode, path = line.split()[0], line.split(None, 5)[5]
            target = None
            if " -> " in path:
                path, target = path.split(" -> ")
            entries[path.removeprefix(".")] = (mode, target)

        # The entry, the GUI program it becomes, and the backend.
        for program in ("/usr/lib/vorblin/vorblin", "/usr/lib/vorblin/vorblin-gui",
                        "/usr/lib/vorblin/vorblin-backend"):
            self.assertIn(program, entries)
            self.assertRegex(entries[program][0], r"^-rwxr-xr-x$", program)
        self.assertEqual(entries.get("/usr/bin/vorblin"), ("lrwxrwxrwx", "../lib/vorblin/vorblin"))
        self.assertIn(f"/usr/share/applications/{ENTRY_NAME}", entries)
        self.assertIn(f"/usr/share/metainfo/{METAINFO_NAME}", entries)
        for size in ICON_SIZES:
            self.assertIn(f"/usr/share/icons/hicolor/{size}/apps/{d.APP_ID}.png", entries)
        # Nothing of the build tree or of the tests rides along.
        stray = [path for path, (mode, _) in entries.items() if not mode.startswith("d")
                 and not path.startswith(("/usr/lib/vorblin/", "/usr/bin/", "/usr/share/applications/",
                                          "/usr/share/icons/hicolor/", "/usr/share/metainfo/"))]
        self.assertEqual(stray, [])

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "vorblin")
        self.assertEqual(self.field("Version"), "0.1.0")
        depends = self.field("Depends")
        # Computed from the binaries: the toolkit and the web engine the shell links against.
        for library in ("libgtk-4-1", "libwebkitgtk-6.0-4", "libc6"):
            self.assertIn(library, depends)


if __name__ == "__main__":
    unittest.main()
