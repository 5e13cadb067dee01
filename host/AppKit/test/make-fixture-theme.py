#!/usr/bin/python3
# Makes a small icon theme and files of known types for the workspace-icon
# tests, with python3-PIL.
#
#   make-fixture-theme.py THEME FILES
#
# THEME gets an index.theme and one solid-colour image per icon: 32 x 32
# text-x-generic (red), folder (blue) and application-x-generic (green), and
# image-x-generic only at 48 x 48 (yellow). FILES gets notes.txt and
# other.txt (plain text), a folder, blob.bin (bytes of no known type) and
# picture.png (a PNG image).
import os
import sys

from PIL import Image

theme, files = sys.argv[1], sys.argv[2]
icons = [
    ("32x32/mimetypes", "text-x-generic", 32, (255, 0, 0, 255)),
    ("32x32/places", "folder", 32, (0, 0, 255, 255)),
    ("32x32/mimetypes", "application-x-generic", 32, (0, 255, 0, 255)),
    ("48x48/mimetypes", "image-x-generic", 48, (255, 255, 0, 255)),
]
for folder, name, size, colour in icons:
    os.makedirs(os.path.join(theme, folder), exist_ok=True)
    Image.new("RGBA", (size, size), colour).save(os.path.join(theme, folder, name + ".png"))
with open(os.path.join(theme, "index.theme"), "w") as index:
    index.write("[Icon Theme]\nName=Fixture\nComment=Test icons\n"
                "Directories=32x32/mimetypes,32x32/places,48x48/mimetypes\n\n"
                "[32x32/mimetypes]\nSize=32\nType=Fixed\n\n"
                "[32x32/places]\nSize=32\nType=Fixed\n\n"
                "[48x48/mimetypes]\nSize=48\nType=Fixed\n")

os.makedirs(os.path.join(files, "folder"), exist_ok=True)
with open(os.path.join(files, "notes.txt"), "w") as text:
    text.write("Some notes.\n")
with open(os.path.join(files, "other.txt"), "w") as text:
    text.write("Other words, same kind.\n")
with open(os.path.join(files, "blob.bin"), "wb") as blob:
    blob.write(bytes([0, 159, 146, 150, 1, 2, 3, 0, 255, 254, 7, 9]) * 8)
Image.new("RGB", (5, 5), (9, 9, 9)).save(os.path.join(files, "picture.png"))
