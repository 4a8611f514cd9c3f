-- Crops every scan of a folder with the AutoCrop plug-in.
--
--   kel-lua examples/crop-folder.lua IN_FOLDER OUT_FOLDER [DPI]
--
-- Each image of IN_FOLDER (PNG, JPEG, TIFF, WebP, PNM) is loaded as a 24-bit
-- bitmap, GetAutoCrop finds the scanned item, Crop cuts it out and the result
-- is written to OUT_FOLDER under the same name. DPI stands in for files that
-- store no resolution. Prints one line per file and ends with status 1 when a
-- file could not be cropped.

local input, output, dpi = arg[1], arg[2], tonumber(arg[3])
if not input or not output then
  io.stderr:write("usage: kel-lua crop-folder.lua IN_FOLDER OUT_FOLDER [DPI]\n")
  os.exit(2)
end

-- name inside folder: one slash between them, however many the folder ends
-- with ("/" stays the root).
local function join(folder, name)
  return (folder:gsub("/+$", "")) .. "/" .. name
end

-- The plug-in reports through CallBack: keep the last message of each task so
-- that a failure can be told, and show nothing of the progress.
local last = {}
function CallBack(message)
  local task, status = message:match("^(%w+):(.*)$")
  if task then last[task] = status end
end

local names, err = ListFiles(input)
if not names then
  io.stderr:write(err, "\n")
  os.exit(1)
end
assert(MakeFolder(output))

local image = { png = true, jpg = true, jpeg = true, tif = true, tiff = true,
                webp = true, pnm = true, pbm = true, pgm = true, ppm = true }
local failed, done = 0, 0

for _, name in ipairs(names) do
  local ext = (name:match("%.([^.]+)$") or ""):lower()
  if image[ext] then
    local bitmap, why = LoadBitmap(join(input, name), dpi)
    if not bitmap then
      print(name .. ": " .. why)
      failed = failed + 1
    else
      local rect = GetAutoCrop(bitmap)
      if not rect then
        print(name .. ": GetAutoCrop " .. tostring(last.GetAutoCrop))
        failed = failed + 1
      else
        -- GetAutoCrop gives right and bottom as the last column and row; Crop
        -- takes them one past the end.
        local box = { rect[1], rect[2], rect[3] + 1, rect[4] + 1 }
        local whole = rect[1] == 0 and rect[2] == 0 and rect[3] == bitmap:width()
                      and rect[4] == bitmap:height()
        if whole then box = { 0, 0, bitmap:width(), bitmap:height() } end
        local cropped = Crop(bitmap, box)
        if not cropped then
          print(name .. ": Crop " .. tostring(last.Crop))
          failed = failed + 1
        else
          local target = join(output, name)
          -- PNM files get a PNG crop: the bitmap knows nothing of PNM flavours.
          if ext == "pnm" or ext == "pbm" or ext == "pgm" then
            target = join(output, (name:gsub("%.[^.]+$", ".png")))
          end
          local ok, werr = SaveBitmap(cropped, target)
          if ok then
            done = done + 1
            print(string.format("%s: %d %d %d %d -> %s (%dx%d)%s", name, rect[1], rect[2],
                                rect[3], rect[4], target, cropped:width(), cropped:height(),
                                whole and ", whole image kept" or ""))
          else
            print(name .. ": " .. werr)
            failed = failed + 1
          end
        end
      end
    end
    collectgarbage()  -- bitmaps are large; free them file by file
  end
end

io.stderr:write(string.format("%d cropped, %d failed\n", done, failed))
os.exit(failed == 0 and 0 or 1)
