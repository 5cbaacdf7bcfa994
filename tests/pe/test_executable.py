"""The built Windows program, read as the Windows loader reads it."""

import os
import unittest

import pefile

# Each program with its machine, its optional header's kind (PE32+ for the
# 64-bit ones, PE32 for x86), the Windows version its headers declare (6.0
# for x64 and x86; 6.2 for ARM64, the lowest that Microsoft's tools give an
# ARM image: every ARM64 Windows is 10.0 or later) and its size budget,
# signed: 256 KiB, and 320 KiB for x86, whose runtime brings DWARF unwind
# tables (68 kB of .eh_frame) where the 64-bit ones have compact ones.
PE32 = pefile.OPTIONAL_HEADER_MAGIC_PE
PE32_PLUS = pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
PROGRAMS = [
    ("x64", os.environ.get("WINDOWS_PROGRAM", "build/windows/FennelQuarryDsnSetup.exe"),
     "IMAGE_FILE_MACHINE_AMD64", PE32_PLUS, (6, 0), 256 * 1024),
    ("arm64",
     os.environ.get("WINDOWS_ARM64_PROGRAM", "build/windows-arm64/FennelQuarryDsnSetup.exe"),
     "IMAGE_FILE_MACHINE_ARM64", PE32_PLUS, (6, 2), 256 * 1024),
    ("x86", os.environ.get("WINDOWS_X86_PROGRAM", "build/windows-x86/FennelQuarryDsnSetup.exe"),
     "IMAGE_FILE_MACHINE_I386", PE32, (6, 0), 320 * 1024),
]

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
    """Each check runs over every program, one subtest each."""

    @classmethod
    def setUpClass(cls):
        cls.programs = [(name, path, machine, magic, version, pefile.PE(path))
                        for name, path, machine, magic, version, _ in PROGRAMS]
        cls.budgets = {name: budget for name, *_, budget in PROGRAMS}

    def test_is_a_gui_program_of_its_machine_for_its_windows(self):
        for name, _, machine, magic, version, pe in self.programs:
            with self.subTest(name):
                header = pe.OPTIONAL_HEADER
                self.assertEqual(pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE[machine])
                self.assertEqual(header.Magic, magic)
                self.assertEqual(header.Subsystem,
                                 pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])
                self.assertEqual((header.MajorSubsystemVersion, header.MinorSubsystemVersion), version)
                self.assertEqual(
                    (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion), version)

    def test_loads_at_a_random_address_with_no_executable_data(self):
        for name, _, _, magic, _, pe in self.programs:
            with self.subTest(name):
                flags = pe.OPTIONAL_HEADER.DllCharacteristics
                # A 32-bit address space has no high-entropy addresses to use.
                wanted = ["DYNAMIC_BASE", "NX_COMPAT"] + (["HIGH_ENTROPY_VA"] if magic == PE32_PLUS
                                                          else [])
                for flag in wanted:
                    bit = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_" + flag]
                    self.assertTrue(flags & bit, flag)

    def test_imports_only_system_dlls_and_never_the_installer(self):
        for name, _, _, _, _, pe in self.programs:
            with self.subTest(name):
                imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
                self.assertLessEqual(imported, SYSTEM_DLLS)
                self.assertFalse(hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"))
                user32 = next(e for e in pe.DIRECTORY_ENTRY_IMPORT
                              if e.dll.lower() == b"user32.dll")
                self.assertEqual([i.name for i in user32.imports], [b"MessageBoxW"])
                names = {i.name for e in pe.DIRECTORY_ENTRY_IMPORT for i in e.imports}
                self.assertNotIn(b"SQLConfigDataSourceW", names)
                self.assertNotIn(b"SQLInstallerErrorW", names)

    def test_only_resource_is_the_manifest(self):
        for name, _, _, _, _, pe in self.programs:
            with self.subTest(name):
                resources = []
                for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
                    for entry in kind.directory.entries:
                        for language in entry.directory.entries:
                            data = language.data.struct
                            content = pe.get_data(data.OffsetToData, data.Size)
                            resources.append((kind.id, entry.id, language.id, content))
                self.assertEqual(resources, [(24, 1, 1033, MANIFEST)])

    def test_is_stripped_undated_checksummed_and_within_its_size_budget(self):
        for name, path, _, _, _, pe in self.programs:
            with self.subTest(name):
                self.assertEqual(pe.FILE_HEADER.PointerToSymbolTable, 0)
                self.assertEqual(pe.FILE_HEADER.TimeDateStamp, 0)
                # Signing sets it: without it, taking the signature off would
                # not give the released bytes back.
                self.assertEqual(pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum())
                self.assertLessEqual(os.path.getsize(path), self.budgets[name])


if __name__ == "__main__":
    unittest.main()
