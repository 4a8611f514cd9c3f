-- Crops one scan with the AutoCrop plug-in, and each item on it.
--
--   kel-lua examples/crop-one.lua SCAN OUT [DPI]
--
-- GetAutoCrop's rectangle is cut out and written to OUT; then every item that
-- GetAutoCropItems finds (on any lid) is cut out and written to OUT with "-1",
-- "-2" ... before its extension. DPI stands in for files that store no
-- resolution. Prints the rectangle, the content and one line per item.

local bitmap = assert(LoadBitmap(arg[1], tonumber(arg[3])))
local last = {}                     -- the last status of each task
function CallBack(message)          -- "GetAutoCrop:%10", "Crop:OK", "Crop:FAIL - ..."
  local task, status = message:match("^(%w+):(.*)$")
  if task then last[task] = status end
end

-- {left, top, right, bottom}: right and bottom are the last column and row
local r = GetAutoCrop(bitmap)
if not r then error("GetAutoCrop: " .. last.GetAutoCrop) end
local w, h = bitmap:width(), bitmap:height()
local whole = r[1] == 0 and r[2] == 0 and r[3] == w and r[4] == h
-- Crop takes right and bottom one past the end; the whole-bitmap answer is so already
local cropped = assert(Crop(bitmap, whole and r or {r[1], r[2], r[3] + 1, r[4] + 1}))
assert(SaveBitmap(cropped, arg[2]))
print(("%d %d %d %d -> %dx%d%s"):format(r[1], r[2], r[3], r[4], cropped:width(),
      cropped:height(), whole and " (whole image: nothing found)" or ""))

-- every item on any lid: its corners, angle and box (right and bottom one past
-- the end, so the item goes straight to Crop); content "none", "found" or "whole"
local items, content = GetAutoCropItems(bitmap)
print(content, #items)
for n, item in ipairs(items) do
  print(n, ("%.1f"):format(item.angle), item.left, item.top, item.right, item.bottom)
  assert(SaveBitmap(Crop(bitmap, item), (arg[2]:gsub("%.(%w+)$", "-" .. n .. ".%1"))))
end
