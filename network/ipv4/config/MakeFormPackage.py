#!/usr/bin/env python3
"""Writes Ip4Config2Package.h: the setup form's string package and IFR form
package as byte arrays, each led by its UINT32 array length."""
import struct, uuid, sys, os

def guid(text):
    return uuid.UUID(text).bytes_le

FORMSET = guid('9B942747-154E-4D29-A436-BF7100C8B53B')
SETUP_CLASS = guid('93039971-8545-4B04-B45E-32EB8326040E')
EXT_GUID = guid('0F0B1735-87A0-4193-B266-538C38AF48CE')

STRINGS = [
    "English",
    "IPv4 Network Configuration",
    "Configure network parameters.",
    "",
    "",
    "Configured",
    "Enable DHCP",
    "Local IP Address",
    "Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n",
    "Local NetMask",
    "Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n",
    "Local Gateway",
    "Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n",
    "Local DNS Servers",
    "Enter DNS Servers in dotted-decimal notation. Example: 192.168.10.8 192.168.10.9\r\n",
    "Save Changes and Exit",
    "",
]

def package(kind, body):
    length = 4 + len(body)
    return struct.pack('<I', length | (kind << 24)), body

def strings():
    rows = []
    header = struct.pack('<II', 52, 52) + b'\0' * 32 + struct.pack('<H', 1) + b'en-US\0'
    rows.append(('header size, string offset, language window, language name id, "en-US"', header))
    for index, text in enumerate(STRINGS, 1):
        rows.append(('%d: %r' % (index, text), b'\x14' + text.encode('utf-16-le') + b'\0\0'))
    rows.append(('end', b'\x00'))
    return rows

def op(code, body, scope=False):
    return bytes([code, (len(body) + 2) | (0x80 if scope else 0)]) + body

END = op(0x29, b'')

def question(prompt, help_, qid, store, info, flags=0x04):
    return struct.pack('<HHHHHB', prompt, help_, qid, store, info, flags)

def form():
    rows = []
    rows.append(('form set', op(0x0E, FORMSET + struct.pack('<HHB', 2, 3, 1) + SETUP_CLASS, True)))
    rows.append(('class 4', op(0x5F, EXT_GUID + struct.pack('<BH', 3, 0x0004))))
    rows.append(('subclass 3', op(0x5F, EXT_GUID + struct.pack('<BH', 4, 0x0003))))
    rows.append(('default store, standard', op(0x5C, struct.pack('<HH', 0, 0))))
    rows.append(('default store, manufacturing', op(0x5C, struct.pack('<HH', 0, 1))))
    rows.append(('variable store 1, 608 bytes', op(0x24, FORMSET + struct.pack('<HH', 1, 608) + b'IP4_CONFIG2_IFR_NVDATA\0')))
    rows.append(('form 1', op(0x01, struct.pack('<HH', 1, 4), True)))
    rows.append(('checkbox 256 Configured', op(0x06, question(6, 6, 0x100, 1, 0) + b'\0', True) + END))
    rows.append(('suppress if 256 == 0', op(0x0A, b'', True) + op(0x12, struct.pack('<HH', 0x100, 0))))
    rows.append(('checkbox 257 Enable DHCP', op(0x06, question(7, 7, 0x101, 1, 1) + b'\0', True) + END + END))
    rows.append(('suppress if 257 == 1 or 256 == 0', op(0x0A, b'', True) + op(0x12, struct.pack('<HH', 0x101, 1), True)
                 + op(0x12, struct.pack('<HH', 0x100, 0)) + op(0x16, b'') + END))
    rows.append(('string 258 address', op(0x1C, question(8, 9, 0x102, 1, 2) + struct.pack('<BBB', 7, 15, 0), True) + END))
    rows.append(('string 259 mask', op(0x1C, question(10, 11, 0x103, 1, 34) + struct.pack('<BBB', 7, 15, 0), True) + END))
    rows.append(('string 260 gateway', op(0x1C, question(12, 13, 0x104, 1, 66) + struct.pack('<BBB', 7, 15, 0), True) + END))
    rows.append(('string 261 DNS servers', op(0x1C, question(14, 15, 0x105, 1, 98) + struct.pack('<BBB', 7, 255, 0), True) + END + END))
    rows.append(('subtitle 17', op(0x02, struct.pack('<HHB', 17, 0, 0), True) + END))
    rows.append(('action 262', op(0x0C, question(16, 16, 0x106, 0, 0xFFFF) + struct.pack('<H', 0), True) + END))
    rows.append(('end of form, end of form set', END + END))
    return rows

def emit(name, kind, rows, out):
    body = b''.join(r[1] for r in rows)
    header, _ = package(kind, body)
    total = 4 + len(header) + len(body)
    out.append('inline constexpr UINT8 %s[] = {' % name)
    out.append('    // array length %d, package header: length %d, type 0x%02X' % (total, len(header) + len(body), kind))
    out.append('    ' + ', '.join('0x%02X' % b for b in struct.pack('<I', total) + header) + ',')
    for comment, data in rows:
        out.append('    // ' + comment)
        for i in range(0, len(data), 16):
            out.append('    ' + ', '.join('0x%02X' % b for b in data[i:i + 16]) + ',')
    out.append('};')
    out.append('static_assert(sizeof(%s) == %d);' % (name, total))
    return total

out = ['// The setup form\'s packages: its English strings and its IFR form, each',
       '// led by a UINT32 holding the array\'s length. Written by MakeFormPackage.py.',
       '#pragma once', '#include "lib/uefi/UefiBaseType.h"', '',
       '// Sixteen bytes a line as the script writes them, kept so by the formatter.', '// clang-format off', '']
s = emit('mIp4Config2StringsBin', 0x04, strings(), out)
out.append('')
f = emit('mIp4Config2FormBin', 0x02, form(), out)
out.append('')
out.append('// The package list: its header, the two packages and the end package.')
out.append('inline constexpr UINT32 IP4_CONFIG2_PACKAGE_LIST_LENGTH = 20 + (sizeof(mIp4Config2StringsBin) - 4) + (sizeof(mIp4Config2FormBin) - 4) + 4;')
out.append('static_assert(IP4_CONFIG2_PACKAGE_LIST_LENGTH == %d);' % (20 + s - 4 + f - 4 + 4))
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'Ip4Config2Package.h'), 'w').write('\n'.join(out) + '\n')
print(s - 4, f - 4, 20 + s - 4 + f - 4 + 4)
