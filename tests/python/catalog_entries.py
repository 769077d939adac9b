"""Chunked save-state entries for catalog tests.

An entry is a run of chunks: a tag padded with zero bytes to 4, a 32-bit
little-endian size, the data. The states built here put the test game's
program in its idle loop with the frame interrupt on, so every entry loads
and runs.
"""

REQUIRED = ("PC", "A", "X", "Y", "S", "P", "RAM", "NTAR", "PRAM", "SPRA", "PPUR")


def chunk(tag, data):
    data = bytes(data)
    return tag.encode().ljust(4, b"\0") + len(data).to_bytes(4, "little") + data


def state_chunks(variant=0):
    """The required chunks of a start state; `variant` changes the picture and RAM."""
    ram = bytearray(2048)
    ram[0x075A] = 2                 # lives
    ram[0x0086] = (16 * variant) & 0xFF  # player x
    ram[0x00B5] = 1                 # player on screen
    ram[0x00CE] = 0x80              # player y
    palette = bytes((variant + i) & 0x3F for i in range(32))
    nametables = bytes((i * (variant + 3)) & 0xFF for i in range(2048))
    return {
        "PC": (0x8057).to_bytes(2, "little"),
        "A": [variant & 0xFF], "X": [0], "Y": [0], "S": [0xFD], "P": [0x24],
        "RAM": ram, "NTAR": nametables, "PRAM": palette, "SPRA": bytes(256),
        "PPUR": [0x90, 0x1E, 0x00, 0x00],
    }


def catalog_entry(variant=0, omit=()):
    """An entry of the required chunks, leaving out the tags in `omit`."""
    chunks = state_chunks(variant)
    return b"".join(chunk(tag, chunks[tag]) for tag in REQUIRED if tag not in omit)
