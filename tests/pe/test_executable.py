"""The built Windows program, read as the Windows loader reads it."""

import os
import unittest

import pefile

PROGRAM = os.environ.get("WINDOWS_PROGRAM", "build/windows/FennelQuarryDsnSetup.exe")

MANIFEST = (
    b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
    b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">\r\n'
    b'  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">\r\n'
    b"    <security>\r\n"
    b"      <requestedPrivileges>\r\n"
    b'        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>\r\n'
    b"      </requestedPrivileges>\r\n"
    b"    </security>\r\n"
    b"  </trustInfo>\r\n"
    b"</assembly>\r\n"
)

# DLLs that every Windows since 6.0 ships.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll"}


class ExecutableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(PROGRAM)

    def test_is_a_64_bit_gui_program_for_windows_6_0(self):
        header = self.pe.OPTIONAL_HEADER
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(header.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS)
        self.assertEqual(header.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])
        self.assertEqual((header.MajorSubsystemVersion, header.MinorSubsystemVersion), (6, 0))
        self.assertEqual((header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion), (6, 0))

    def test_loads_at_a_random_address_with_no_executable_data(self):
        flags = self.pe.OPTIONAL_HEADER.DllCharacteristics
        for name in ("DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT"):
            with self.subTest(name):
                self.assertTrue(flags & pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_" + name])

    def test_imports_only_system_dlls_and_never_the_installer(self):
        imported = {entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertLessEqual(imported, SYSTEM_DLLS)
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"))
        user32 = next(e for e in self.pe.DIRECTORY_ENTRY_IMPORT if e.dll.lower() == b"user32.dll")
        self.assertEqual([i.name for i in user32.imports], [b"MessageBoxW"])
        names = {i.name for e in self.pe.DIRECTORY_ENTRY_IMPORT for i in e.imports}
        self.assertNotIn(b"SQLConfigDataSourceW", names)
        self.assertNotIn(b"SQLInstallerErrorW", names)

    def test_only_resource_is_the_manifest(self):
        resources = []
        for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for name in kind.directory.entries:
                for language in name.directory.entries:
                    data = language.data.struct
                    resources.append(
                        (kind.id, name.id, language.id, self.pe.get_data(data.OffsetToData, data.Size))
                    )
        self.assertEqual(resources, [(24, 1, 1033, MANIFEST)])

    def test_is_stripped_and_within_its_size_budget(self):
        self.assertEqual(self.pe.FILE_HEADER.PointerToSymbolTable, 0)
        self.assertLessEqual(os.path.getsize(PROGRAM), 256 * 1024)


if __name__ == "__main__":
    unittest.main()
