/*
 * Compares the dictionaries that replay wireframes and styles produce with exact JSON text. The
 * first test pins what appears when nothing is set, and the second fills a parent with a style and
 * a child and checks the nested result. Exact text works because the keys come out in alphabetical
 * order at each level, whatever the order of assignment.
 */
#include "RoreDed/Models/RRWireframe.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <gtest/gtest.h>

namespace {

// A failed conversion becomes a fixed word that is not JSON, so it shows as a plain mismatch
// rather than as access to an empty optional.
std::string json(const RoreDedProperties& dictionary)
{
    std::optional<RoreDedData> data = toJSONData(dictionary);
    return data ? std::string(data->begin(), data->end()) : "unserialisable";
}

} // namespace

TEST(ReplayModels, AFreshWireframeCarriesOnlyItsPlaceAndSize)
{
    // Id, position and size are written even at zero, while fields that were never set leave no
    // key.
    EXPECT_EQ(json(RRWireframe().toDict()), R"({"height":0,"id":0,"posX":0,"posY":0,"width":0})");
    EXPECT_TRUE(RRStyle().toDict().empty());
    ViewTreeSnapshotStatus status;
    EXPECT_FALSE(status.sentFullSnapshot || status.sentMetaEvent || status.keyboardVisible || status.lastSnapshot);
    EXPECT_FALSE(status.lastImageHash);
}

TEST(ReplayModels, AWireframeNestsItsStyleAndChildrenAndKeepsEveryFieldSet)
{
    RRStyle style;
    style.color = "#000000";
    style.backgroundColor = "#ffffff";
    style.backgroundImage = "aW1n";
    style.borderWidth = 1;
    style.borderRadius = 4;
    style.borderColor = "#cccccc";
    style.fontSize = 13;
    style.fontFamily = "Inter";
    style.horizontalAlign = "left";
    style.verticalAlign = "center";
    style.paddingTop = 1;
    style.paddingBottom = 2;
    style.paddingLeft = 3;
    style.paddingRight = 4;
    style.bar = "progress";

    // Has no style and no size of its own, so its part of the expected text shows the same zero
    // defaults inside a nested wireframe.
    RRWireframe child;
    child.id = 2;
    child.parentId = 1;
    child.type = "text";
    child.text = "Quality";

    RRWireframe slider;
    slider.id = 1;
    slider.posX = 10;
    slider.posY = 20;
    slider.width = 300;
    slider.height = 24;
    // The list holds a copy, so the child has to be complete by now; later changes to it would not
    // reach the slider.
    slider.childWireframes = std::vector<RRWireframe>{child};
    slider.type = "input";
    slider.inputType = "range";
    slider.label = "Quality";
    slider.value = 0.5;
    slider.base64 = "cGl4";
    slider.style = style;
    // An explicit false must still be written, as it differs from a field that was left unset.
    slider.disabled = false;
    slider.checked = true;
    slider.options = std::vector<std::string>{"low", "high"};
    slider.max = 100;

    EXPECT_EQ(json(slider.toDict()),
              R"({"base64":"cGl4","checked":true,)"
              R"("childWireframes":[{"height":0,"id":2,"parentId":1,"posX":0,"posY":0,"text":"Quality","type":"text","width":0}],)"
              R"("disabled":false,"height":24,"id":1,"inputType":"range","label":"Quality","max":100,)"
              R"("options":["low","high"],"posX":10,"posY":20,)"
              R"("style":{"backgroundColor":"#ffffff","backgroundImage":"aW1n","bar":"progress","borderColor":"#cccccc",)"
              R"("borderRadius":4,"borderWidth":1,"color":"#000000","fontFamily":"Inter","fontSize":13,)"
              R"("horizontalAlign":"left","paddingBottom":2,"paddingLeft":3,"paddingRight":4,"paddingTop":1,)"
              R"("verticalAlign":"center"},)"
              R"("type":"input","value":0.5,"width":300})");
}
