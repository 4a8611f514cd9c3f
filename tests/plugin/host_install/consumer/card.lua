-- A dark card on a white page, found and cropped out by the plug-in.
function CallBack(message) end
local page = NewBitmap(600, 400, 150)
for y = 100, 299 do for x = 150, 449 do page:setpixel(x, y, 30, 30, 30) end end
local r = GetAutoCrop(page)
local card = Crop(page, {r[1], r[2], r[3] + 1, r[4] + 1})
local items, content = GetAutoCropItems(page)
print(r[1], r[2], r[3], r[4], card:width(), card:height(), content, #items)
assert(r[1] <= 150 and r[2] <= 100 and r[3] >= 449 and r[4] >= 299 and r[3] < 599)
assert(content == "found" and #items == 1)
