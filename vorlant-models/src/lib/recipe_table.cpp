// The plot recipe catalogue as constant data: the fields, then the 230
// recipes in their search and listing order.

#include "recipe_table.hpp"

namespace vorlant_models::recipe_table {

namespace {

using C = vorlant_core::CanonicalField;
using V = vorlant_core::VerticalSelector;
using P = vorlant_core::FieldProduct;
using B = RecipeBundle;
using K = RecipeLevelKind;
using St = RecipeStyle;
using Sel = vorlant_core::FieldSelector;

// Probability of exceeding, or of staying below, a threshold in thousandths of the unit.
constexpr P above(std::int64_t milli) { return P::make_probability({std::nullopt, milli, std::nullopt}); }
// The limit goes into the third slot, where above() fills the second, so exchanging the two turns
// "<" into ">". For example below(273150) means less than 273150 / 1000 = 273.15 K. The argument
// is an integer, so a limit with four decimals has to be rounded before it is written here.
constexpr P below(std::int64_t milli) { return P::make_probability({std::nullopt, std::nullopt, milli}); }

// .idx patterns in order of preference, named after the first field that uses them.
constexpr std::string_view kIdx_height_200mb[] = {"HGT:200 mb"};
// Read by f_u_200mb. The selector there says 200 hPa and the text says 200 mb, which is the same
// pressure.
constexpr std::string_view kIdx_u_200mb[] = {"UGRD:200 mb"};
// Partner of the UGRD text above; the four 200mb recipes with winds need both components, so the
// two levels must agree.
constexpr std::string_view kIdx_v_200mb[] = {"VGRD:200 mb"};
// Read by f_temperature_200mb, the filled field of 200mb_temperature_height_winds.
constexpr std::string_view kIdx_temperature_200mb[] = {"TMP:200 mb"};
// Read by f_height_250mb. The 250mb level has height, wind and temperature texts, but none for
// humidity, dewpoint or vorticity.
constexpr std::string_view kIdx_height_250mb[] = {"HGT:250 mb"};
// Read by f_u_250mb, which two recipes use: the height map and the temperature map of this level.
constexpr std::string_view kIdx_u_250mb[] = {"UGRD:250 mb"};
// Must name the same level as the 250 mb UGRD text, or the wind of the two 250mb recipes would mix
// levels.
constexpr std::string_view kIdx_v_250mb[] = {"VGRD:250 mb"};
// Read by f_temperature_250mb; the level in the text has to follow the selector's 250 hPa.
constexpr std::string_view kIdx_temperature_250mb[] = {"TMP:250 mb"};
// Read by f_height_300mb, which serves as contour in four recipes and as fill in one of them.
constexpr std::string_view kIdx_height_300mb[] = {"HGT:300 mb"};
// Read by f_u_300mb and so by the height, temperature, humidity and vorticity recipes of this
// level.
constexpr std::string_view kIdx_u_300mb[] = {"UGRD:300 mb"};
// Read by f_v_300mb; it reaches the same four recipes as the UGRD text above.
constexpr std::string_view kIdx_v_300mb[] = {"VGRD:300 mb"};
// Read by f_temperature_300mb, which only the 300mb temperature recipe fills with.
constexpr std::string_view kIdx_temperature_300mb[] = {"TMP:300 mb"};
// Shared by eight fields: the plain 500mb height, the GEFS mean and spread, the AI-GEFS and HGEFS
// spreads, the HREF mean and spread, and the REFS spread. The text says nothing of mean or spread;
// that difference lies in the selector's product. A change here therefore reaches all eight.
constexpr std::string_view kIdx_height_500mb[] = {"HGT:500 mb"};
// Shared by f_u_500mb and f_gefs_mean_u_500mb, which differ in the product of their selectors and
// not in the text.
constexpr std::string_view kIdx_u_500mb[] = {"UGRD:500 mb"};
// Shared by f_v_500mb and f_gefs_mean_v_500mb, in step with the UGRD text above.
constexpr std::string_view kIdx_v_500mb[] = {"VGRD:500 mb"};
// Shared by eight fields, the same set of ensembles and products as the 500mb height text. Only
// the selector tells a mean from a spread.
constexpr std::string_view kIdx_temperature_500mb[] = {"TMP:500 mb"};
// Read by f_height_700mb, the contour of all five 700mb recipes.
constexpr std::string_view kIdx_height_700mb[] = {"HGT:700 mb"};
// Read by f_u_700mb; height, temperature, dewpoint, humidity and vorticity maps of this level draw
// it.
constexpr std::string_view kIdx_u_700mb[] = {"UGRD:700 mb"};
// Read by f_v_700mb, for the same five recipes as the U component.
constexpr std::string_view kIdx_v_700mb[] = {"VGRD:700 mb"};
// Read by f_temperature_700mb, the fill of 700mb_temperature_height_winds.
constexpr std::string_view kIdx_temperature_700mb[] = {"TMP:700 mb"};
// Read by f_height_850mb, the contour of all five 850mb recipes.
constexpr std::string_view kIdx_height_850mb[] = {"HGT:850 mb"};
// Read by f_u_850mb; its five recipes are those of 700mb at the lower level.
constexpr std::string_view kIdx_u_850mb[] = {"UGRD:850 mb"};
// Read by f_v_850mb; change its level only together with the U text.
constexpr std::string_view kIdx_v_850mb[] = {"VGRD:850 mb"};
// Shared by the plain 850mb temperature and by the SREF probability of less than 273 K, so an edit
// for one also changes the other.
constexpr std::string_view kIdx_temperature_850mb[] = {"TMP:850 mb"};
// Read by f_rh_200mb. Humidity texts exist for 200, 300, 500, 700 and 850 mb, and each level has
// one matching recipe.
constexpr std::string_view kIdx_rh_200mb[] = {"RH:200 mb"};
// Read by f_rh_300mb, the fill of 300mb_rh_height_winds.
constexpr std::string_view kIdx_rh_300mb[] = {"RH:300 mb"};
// Shared by three fields: the plain 500mb humidity and the GEFS mean and spread.
constexpr std::string_view kIdx_rh_500mb[] = {"RH:500 mb"};
// Read by f_rh_700mb, the fill of 700mb_rh_height_winds.
constexpr std::string_view kIdx_rh_700mb[] = {"RH:700 mb"};
// Read by f_rh_850mb, the fill of 850mb_rh_height_winds.
constexpr std::string_view kIdx_rh_850mb[] = {"RH:850 mb"};
// Read by f_dewpoint_700mb. On pressure levels dewpoint is present for 700 and 850 mb, not for the
// levels above.
constexpr std::string_view kIdx_dewpoint_700mb[] = {"DPT:700 mb"};
// Read by f_dewpoint_850mb, the fill of 850mb_dewpoint_height_winds.
constexpr std::string_view kIdx_dewpoint_850mb[] = {"DPT:850 mb"};
// Read by f_absolute_vorticity_200mb. The vorticity levels are the same five as those of relative
// humidity.
constexpr std::string_view kIdx_absolute_vorticity_200mb[] = {"ABSV:200 mb"};
// Read by f_absolute_vorticity_300mb.
constexpr std::string_view kIdx_absolute_vorticity_300mb[] = {"ABSV:300 mb"};
// Read by f_absolute_vorticity_500mb; unlike height and temperature at this level, no ensemble
// field shares the text.
constexpr std::string_view kIdx_absolute_vorticity_500mb[] = {"ABSV:500 mb"};
// Read by f_absolute_vorticity_700mb.
constexpr std::string_view kIdx_absolute_vorticity_700mb[] = {"ABSV:700 mb"};
// Read by f_absolute_vorticity_850mb.
constexpr std::string_view kIdx_absolute_vorticity_850mb[] = {"ABSV:850 mb"};
// The most shared list here, with 27 fields: the plain temperature, seven means and spreads of
// GEFS, AI-GEFS, HGEFS, HREF and REFS, nine QMD statistics and ten probabilities. They are told
// apart by the selector's product, so the text must stay free of anything that fits only one
// ensemble.
constexpr std::string_view kIdx_temperature_2m_agl[] = {"TMP:2 m above ground"};
// Shared by 22 fields: the plain dewpoint, the HREF mean and spread, the REFS spread, nine QMD
// statistics and nine probabilities.
constexpr std::string_view kIdx_dewpoint_2m_agl[] = {"DPT:2 m above ground"};
// Shared by ten fields: the plain humidity, the GEFS mean and spread, and seven QMD percentiles.
constexpr std::string_view kIdx_relative_humidity_2m_agl[] = {"RH:2 m above ground"};
// Shared by f_u_10m_agl and f_gefs_mean_u_10m_agl. Wind speed has its own WIND text further down
// and does not use this one.
constexpr std::string_view kIdx_u_10m_agl[] = {"UGRD:10 m above ground"};
// Shared by f_v_10m_agl and f_gefs_mean_v_10m_agl; it has to name the same height as the U text.
constexpr std::string_view kIdx_v_10m_agl[] = {"VGRD:10 m above ground"};
// The surface gust is preferred to the 10 m one, and WSPD10MAX is the last resort. The order
// decides when a file has more than one of them. The QMD gust fields use a separate list with the
// 10 m entry alone.
constexpr std::string_view kIdx_wind_gust_10m_agl[] = {"GUST:surface", "GUST:10 m above ground", "WSPD10MAX"};
// Three parameters can carry this pressure, tried from PRMSL down to MSLET. The list serves the
// plain field and the GEFS spread; the GEFS mean, HREF and REFS fields have lists of their own
// with other contents or another order.
constexpr std::string_view kIdx_pressure_reduced_to_mean_sea_level[] = {
    "PRMSL:mean sea level",
    "MSLMA:mean sea level",
    "MSLET:mean sea level"};
// The exact level comes first; the bare "PWAT:" behind it also accepts other wordings of the
// level. Placed first, the bare form would make the exact one pointless. Twelve fields share the
// list, six of them probabilities.
constexpr std::string_view kIdx_precipitable_water[] = {"PWAT:entire atmosphere", "PWAT:"};
// Exact level first, then TCDC at whatever level. The bare form also fits the low, middle and high
// layers, which is why it has to come second. Five fields share the list.
constexpr std::string_view kIdx_total_cloud_cover[] = {"TCDC:entire atmosphere", "TCDC:"};
// A layer's cover is its own parameter, or the total cloud cover of the
// layer as GFS writes it.
constexpr std::string_view kIdx_low_cloud_cover[] = {"LCDC:low cloud layer", "LCDC:", "TCDC:low cloud layer"};
// Same three steps as for low cloud: own parameter with its layer, own parameter with any level,
// then TCDC limited to the middle layer. The TCDC entry must keep its layer, since a bare "TCDC:"
// would also fit the total.
constexpr std::string_view kIdx_middle_cloud_cover[] = {"MCDC:middle cloud layer", "MCDC:", "TCDC:middle cloud layer"};
// Same three steps for the high layer; the layer name in the TCDC entry keeps total cover out.
constexpr std::string_view kIdx_high_cloud_cover[] = {"HCDC:high cloud layer", "HCDC:", "TCDC:high cloud layer"};
// Shared by 16 fields: the plain visibility, the HREF mean, the REFS spread and 13 probabilities
// from REFS, HREF and SREF.
constexpr std::string_view kIdx_visibility_surface[] = {"VIS:surface"};
// Shared by 19 fields, among them total and one-hour QPF, probability of precipitation, four
// ensemble means and spreads and twelve REFS probabilities. The text holds no accumulation
// interval, so it cannot by itself tell a one-hour amount from a longer one.
constexpr std::string_view kIdx_total_qpf[] = {"APCP:surface"};
// Read by f_categorical_rain; the same text is also the first entry of the precipitation type
// list.
constexpr std::string_view kIdx_categorical_rain[] = {"CRAIN:surface"};
// CFRZR is preferred and FRZR is the second choice. The precipitation type list further down names
// CFRZR alone.
constexpr std::string_view kIdx_categorical_freezing_rain[] = {"CFRZR:surface", "FRZR:surface"};
// Read by f_categorical_ice_pellets, and repeated as the third entry of the precipitation type
// list.
constexpr std::string_view kIdx_categorical_ice_pellets[] = {"CICEP:surface"};
// Read by f_categorical_snow, and repeated as the fourth entry of the precipitation type list.
constexpr std::string_view kIdx_categorical_snow[] = {"CSNOW:surface"};
// Two spellings of one height: 1000 m and 1 km. The selector of the field holds 1000, in metres.
constexpr std::string_view kIdx_radar_reflectivity_1km_agl[] = {"REFD:1000 m above ground", "REFD:1 km above ground"};
// Exact level first, then REFC with any level. One field reads it, and two recipes fill with that
// field.
constexpr std::string_view kIdx_composite_reflectivity[] = {"REFC:entire atmosphere", "REFC:"};
// The layer is written top first, 5000-2000, while the selectors give the lower bound first,
// height_layer(2000, 5000). The maximum MXUPHL is preferred to UPHL, and "UHEL:" is a fallback
// without a layer. Seven fields share the list, six of them REFS and HREF probabilities.
constexpr std::string_view kIdx_updraft_helicity[] = {"MXUPHL:5000-2000", "UPHL:5000-2000", "UHEL:"};
// Read by f_simulated_infrared_brightness_temperature; the text gives top of atmosphere where the
// selector has nominal_top().
constexpr std::string_view kIdx_simulated_infrared_brightness_temperature[] = {"SBT113:top of atmosphere"};
// Read by f_smoke_mass_density_8m_agl; the 8 here, in the selector and in the level value must
// agree.
constexpr std::string_view kIdx_smoke_mass_density_8m_agl[] = {"MASSDEN:8 m above ground"};
// The long wording is the exact one and comes first; the second entry is its beginning, so it
// covers files that leave out the part in brackets.
constexpr std::string_view kIdx_column_integrated_smoke[] = {
    "COLMD:entire atmosphere (considered as a single layer)",
    "COLMD:entire atmosphere"};
// Here the entries are four different parameters, not four spellings of one: rain, freezing rain,
// ice pellets and snow. Their order is the same as that of the four categorical accessors at the
// end.
constexpr std::string_view kIdx_precipitation_type[] = {
    "CRAIN:surface",
    "CFRZR:surface",
    "CICEP:surface",
    "CSNOW:surface"};
// The 1 m level is tried before 2 m, and LTNG for the whole atmosphere comes last. The level value
// of the field, 1, belongs to the first entry.
constexpr std::string_view kIdx_lightning_flash_density[] = {
    "LTNGSD:1 m above ground",
    "LTNGSD:2 m above ground",
    "LTNG:entire atmosphere"};
// PRMSL alone, without the fallbacks of the plain pressure list. Besides the GEFS mean named in
// it, the AI-GEFS and HGEFS spreads use it.
constexpr std::string_view kIdx_gefs_mean_pressure_reduced_to_mean_sea_level[] = {"PRMSL:mean sea level"};
// Named after its first user but shared by 26 fields: HREF mean and spread, REFS spread, nine QMD
// statistics and 14 probabilities from QMD, REFS, HREF and SREF. WIND is the speed itself, so none
// of them has to be computed from UGRD and VGRD.
constexpr std::string_view kIdx_href_spread_wind_speed_10m_agl[] = {"WIND:10 m above ground"};
// Shared by the HREF spread and the HREF mean. Only MSLET is accepted, the entry that the plain
// pressure list tries last.
constexpr std::string_view kIdx_href_spread_pressure_reduced_to_mean_sea_level[] = {"MSLET:mean sea level"};
// REFS prefers MSLET as HREF does but also accepts PRMSL, so this list cannot be merged with the
// HREF one without changing what HREF accepts.
constexpr std::string_view kIdx_refs_spread_pressure_reduced_to_mean_sea_level[] = {
    "MSLET:mean sea level",
    "PRMSL:mean sea level"};
// Shared by 14 QMD gust fields. It leaves out "GUST:surface", which the plain gust list would try
// first, so that these fields stay at 10 m.
constexpr std::string_view kIdx_qmd_wind_gust_10m_agl_mean[] = {"GUST:10 m above ground"};

// Fields: selector, level value, key, title, patterns, bundle, level kind. A field
// with the same key is the same object wherever recipes use it.
constexpr RecipeField f_height_200mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(200), {}}, 200u,
    "height_200mb", "200mb Height",
    kIdx_height_200mb, B::Pressure, K::Isobaric};
// Wind U of the four 200mb recipes: height, temperature, humidity and vorticity. The level stands
// twice, in the selector and as the plain number after it, and both must change together.
constexpr RecipeField f_u_200mb{
    Sel{C::UWind, V::isobaric_hpa(200), {}}, 200u,
    "u_200mb", "200mb U Wind",
    kIdx_u_200mb, B::Pressure, K::Isobaric};
// Wind V of the same four recipes as f_u_200mb. In each recipe row V follows U, and the compiler
// would not notice an exchange because both are pointers to RecipeField.
constexpr RecipeField f_v_200mb{
    Sel{C::VWind, V::isobaric_hpa(200), {}}, 200u,
    "v_200mb", "200mb V Wind",
    kIdx_v_200mb, B::Pressure, K::Isobaric};
// Fill of 200mb_temperature_height_winds, where f_height_200mb gives the contour.
constexpr RecipeField f_temperature_200mb{
    Sel{C::Temperature, V::isobaric_hpa(200), {}}, 200u,
    "temperature_200mb", "200mb Temperature",
    kIdx_temperature_200mb, B::Pressure, K::Isobaric};
// Both fill and contour of 250mb_height_winds, and contour again in the temperature recipe. In the
// height recipe both pointers hold the same address, so it is one field drawn twice.
constexpr RecipeField f_height_250mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(250), {}}, 250u,
    "height_250mb", "250mb Height",
    kIdx_height_250mb, B::Pressure, K::Isobaric};
// Wind U of the height and temperature recipes at 250mb, the two recipes this level has.
constexpr RecipeField f_u_250mb{
    Sel{C::UWind, V::isobaric_hpa(250), {}}, 250u,
    "u_250mb", "250mb U Wind",
    kIdx_u_250mb, B::Pressure, K::Isobaric};
// Wind V of the two 250mb recipes, paired with f_u_250mb.
constexpr RecipeField f_v_250mb{
    Sel{C::VWind, V::isobaric_hpa(250), {}}, 250u,
    "v_250mb", "250mb V Wind",
    kIdx_v_250mb, B::Pressure, K::Isobaric};
// Fill of 250mb_temperature_height_winds. In the table the 250mb rows stand after the 300mb rows,
// although the fields here are in rising order.
constexpr RecipeField f_temperature_250mb{
    Sel{C::Temperature, V::isobaric_hpa(250), {}}, 250u,
    "temperature_250mb", "250mb Temperature",
    kIdx_temperature_250mb, B::Pressure, K::Isobaric};
// Fill and contour of 300mb_height_winds; contour only in the temperature, humidity and vorticity
// recipes of the level.
constexpr RecipeField f_height_300mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(300), {}}, 300u,
    "height_300mb", "300mb Height",
    kIdx_height_300mb, B::Pressure, K::Isobaric};
// Wind U of four 300mb recipes. A changed key here would show in all four, as they point at this
// one object.
constexpr RecipeField f_u_300mb{
    Sel{C::UWind, V::isobaric_hpa(300), {}}, 300u,
    "u_300mb", "300mb U Wind",
    kIdx_u_300mb, B::Pressure, K::Isobaric};
// Wind V of the same four 300mb recipes.
constexpr RecipeField f_v_300mb{
    Sel{C::VWind, V::isobaric_hpa(300), {}}, 300u,
    "v_300mb", "300mb V Wind",
    kIdx_v_300mb, B::Pressure, K::Isobaric};
// Fill of 300mb_temperature_height_winds and used nowhere else in the table.
constexpr RecipeField f_temperature_300mb{
    Sel{C::Temperature, V::isobaric_hpa(300), {}}, 300u,
    "temperature_300mb", "300mb Temperature",
    kIdx_temperature_300mb, B::Pressure, K::Isobaric};
// Deterministic height: the empty braces at the end of the selector leave its product at the
// default, where the ensemble fields with the same pattern name a mean or a spread. Fill and
// contour of 500mb_height_winds, contour in three more recipes.
constexpr RecipeField f_height_500mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(500), {}}, 500u,
    "height_500mb", "500mb Height",
    kIdx_height_500mb, B::Pressure, K::Isobaric};
// Wind U of four 500mb recipes. The GEFS recipes of the level point at f_gefs_mean_u_500mb
// instead, so that mean heights are not drawn with winds of a single run.
constexpr RecipeField f_u_500mb{
    Sel{C::UWind, V::isobaric_hpa(500), {}}, 500u,
    "u_500mb", "500mb U Wind",
    kIdx_u_500mb, B::Pressure, K::Isobaric};
// Wind V of the four 500mb recipes that are not GEFS.
constexpr RecipeField f_v_500mb{
    Sel{C::VWind, V::isobaric_hpa(500), {}}, 500u,
    "v_500mb", "500mb V Wind",
    kIdx_v_500mb, B::Pressure, K::Isobaric};
// Fill of 500mb_temperature_height_winds; shares its pattern with seven ensemble fields but not
// its product.
constexpr RecipeField f_temperature_500mb{
    Sel{C::Temperature, V::isobaric_hpa(500), {}}, 500u,
    "temperature_500mb", "500mb Temperature",
    kIdx_temperature_500mb, B::Pressure, K::Isobaric};
// Fill and contour of 700mb_height_winds, and contour of the temperature, dewpoint, humidity and
// vorticity recipes, five in all.
constexpr RecipeField f_height_700mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(700), {}}, 700u,
    "height_700mb", "700mb Height",
    kIdx_height_700mb, B::Pressure, K::Isobaric};
// Wind U of the five 700mb recipes. 700 and 850mb have one recipe more than 200, 300 and 500mb
// because dewpoint is offered there.
constexpr RecipeField f_u_700mb{
    Sel{C::UWind, V::isobaric_hpa(700), {}}, 700u,
    "u_700mb", "700mb U Wind",
    kIdx_u_700mb, B::Pressure, K::Isobaric};
// Wind V of the five 700mb recipes.
constexpr RecipeField f_v_700mb{
    Sel{C::VWind, V::isobaric_hpa(700), {}}, 700u,
    "v_700mb", "700mb V Wind",
    kIdx_v_700mb, B::Pressure, K::Isobaric};
// Fill of 700mb_temperature_height_winds. That row follows the 850mb one in the table, so field
// order here and listing order there are independent.
constexpr RecipeField f_temperature_700mb{
    Sel{C::Temperature, V::isobaric_hpa(700), {}}, 700u,
    "temperature_700mb", "700mb Temperature",
    kIdx_temperature_700mb, B::Pressure, K::Isobaric};
// Fill and contour of 850mb_height_winds and contour of four further 850mb recipes.
constexpr RecipeField f_height_850mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(850), {}}, 850u,
    "height_850mb", "850mb Height",
    kIdx_height_850mb, B::Pressure, K::Isobaric};
// Wind U of the five 850mb recipes.
constexpr RecipeField f_u_850mb{
    Sel{C::UWind, V::isobaric_hpa(850), {}}, 850u,
    "u_850mb", "850mb U Wind",
    kIdx_u_850mb, B::Pressure, K::Isobaric};
// Wind V of the five 850mb recipes.
constexpr RecipeField f_v_850mb{
    Sel{C::VWind, V::isobaric_hpa(850), {}}, 850u,
    "v_850mb", "850mb V Wind",
    kIdx_v_850mb, B::Pressure, K::Isobaric};
// Fill of 850mb_temperature_height_winds. The SREF probability at this level has the same pattern
// but is a separate field, since its selector holds a threshold.
constexpr RecipeField f_temperature_850mb{
    Sel{C::Temperature, V::isobaric_hpa(850), {}}, 850u,
    "temperature_850mb", "850mb Temperature",
    kIdx_temperature_850mb, B::Pressure, K::Isobaric};
// Fill of 200mb_rh_height_winds. The key and the slug shorten the name to "rh", while the 2m field
// writes relative_humidity in full; a lookup by key has to respect that.
constexpr RecipeField f_rh_200mb{
    Sel{C::RelativeHumidity, V::isobaric_hpa(200), {}}, 200u,
    "rh_200mb", "200mb Relative Humidity",
    kIdx_rh_200mb, B::Pressure, K::Isobaric};
// Fill of 300mb_rh_height_winds, over the contour f_height_300mb.
constexpr RecipeField f_rh_300mb{
    Sel{C::RelativeHumidity, V::isobaric_hpa(300), {}}, 300u,
    "rh_300mb", "300mb Relative Humidity",
    kIdx_rh_300mb, B::Pressure, K::Isobaric};
// Fill of 500mb_rh_height_winds; the GEFS humidity recipe beside it in the table uses
// f_gefs_mean_rh_500mb.
constexpr RecipeField f_rh_500mb{
    Sel{C::RelativeHumidity, V::isobaric_hpa(500), {}}, 500u,
    "rh_500mb", "500mb Relative Humidity",
    kIdx_rh_500mb, B::Pressure, K::Isobaric};
// Fill of 700mb_rh_height_winds, with the same contour and winds as the other 700mb recipes.
constexpr RecipeField f_rh_700mb{
    Sel{C::RelativeHumidity, V::isobaric_hpa(700), {}}, 700u,
    "rh_700mb", "700mb Relative Humidity",
    kIdx_rh_700mb, B::Pressure, K::Isobaric};
// Fill of 850mb_rh_height_winds, over f_height_850mb.
constexpr RecipeField f_rh_850mb{
    Sel{C::RelativeHumidity, V::isobaric_hpa(850), {}}, 850u,
    "rh_850mb", "850mb Relative Humidity",
    kIdx_rh_850mb, B::Pressure, K::Isobaric};
// Fill of 700mb_dewpoint_height_winds, drawn in the Dewpoint style like the 2m dewpoint.
constexpr RecipeField f_dewpoint_700mb{
    Sel{C::Dewpoint, V::isobaric_hpa(700), {}}, 700u,
    "dewpoint_700mb", "700mb Dewpoint",
    kIdx_dewpoint_700mb, B::Pressure, K::Isobaric};
// Fill of 850mb_dewpoint_height_winds, the second of the two dewpoint recipes on pressure levels.
constexpr RecipeField f_dewpoint_850mb{
    Sel{C::Dewpoint, V::isobaric_hpa(850), {}}, 850u,
    "dewpoint_850mb", "850mb Dewpoint",
    kIdx_dewpoint_850mb, B::Pressure, K::Isobaric};
// Fill of 200mb_absolute_vorticity_height_winds. The Vorticity style is used by the five recipes
// of this family and by no other row.
constexpr RecipeField f_absolute_vorticity_200mb{
    Sel{C::AbsoluteVorticity, V::isobaric_hpa(200), {}}, 200u,
    "absolute_vorticity_200mb", "200mb Absolute Vorticity",
    kIdx_absolute_vorticity_200mb, B::Pressure, K::Isobaric};
// Fill of 300mb_absolute_vorticity_height_winds.
constexpr RecipeField f_absolute_vorticity_300mb{
    Sel{C::AbsoluteVorticity, V::isobaric_hpa(300), {}}, 300u,
    "absolute_vorticity_300mb", "300mb Absolute Vorticity",
    kIdx_absolute_vorticity_300mb, B::Pressure, K::Isobaric};
// Fill of 500mb_absolute_vorticity_height_winds; there is no ensemble version of it in the table.
constexpr RecipeField f_absolute_vorticity_500mb{
    Sel{C::AbsoluteVorticity, V::isobaric_hpa(500), {}}, 500u,
    "absolute_vorticity_500mb", "500mb Absolute Vorticity",
    kIdx_absolute_vorticity_500mb, B::Pressure, K::Isobaric};
// Fill of 700mb_absolute_vorticity_height_winds.
constexpr RecipeField f_absolute_vorticity_700mb{
    Sel{C::AbsoluteVorticity, V::isobaric_hpa(700), {}}, 700u,
    "absolute_vorticity_700mb", "700mb Absolute Vorticity",
    kIdx_absolute_vorticity_700mb, B::Pressure, K::Isobaric};
// Fill of 850mb_absolute_vorticity_height_winds, the last field of the Pressure bundle before the
// surface group.
constexpr RecipeField f_absolute_vorticity_850mb{
    Sel{C::AbsoluteVorticity, V::isobaric_hpa(850), {}}, 850u,
    "absolute_vorticity_850mb", "850mb Absolute Vorticity",
    kIdx_absolute_vorticity_850mb, B::Pressure, K::Isobaric};
// Fill of two recipes: 2m_temperature, which has nothing else, and 2m_temperature_10m_winds, which
// adds pressure contours and wind. Here the level value 2 is a height in metres; the level kind
// tells it from a pressure.
constexpr RecipeField f_temperature_2m_agl{
    Sel{C::Temperature, V::height_above_ground(2), {}}, 2u,
    "temperature_2m_agl", "2m AGL Temperature",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of 2m_dewpoint and of 2m_dewpoint_10m_winds, built like the two temperature recipes.
constexpr RecipeField f_dewpoint_2m_agl{
    Sel{C::Dewpoint, V::height_above_ground(2), {}}, 2u,
    "dewpoint_2m_agl", "2m AGL Dewpoint",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of 2m_relative_humidity and of 2m_relative_humidity_10m_winds.
constexpr RecipeField f_relative_humidity_2m_agl{
    Sel{C::RelativeHumidity, V::height_above_ground(2), {}}, 2u,
    "relative_humidity_2m_agl", "2m AGL Relative Humidity",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Wind U of five recipes: 2m humidity, temperature, dewpoint and theta-e, each with 10m winds, and
// mslp_10m_winds. The wind lies at 10 m although the fills of four of them lie at 2 m.
constexpr RecipeField f_u_10m_agl{
    Sel{C::UWind, V::height_above_ground(10), {}}, 10u,
    "u_10m_agl", "10m AGL U Wind",
    kIdx_u_10m_agl, B::Surface, K::HeightAboveGround};
// Wind V of the same five recipes as f_u_10m_agl.
constexpr RecipeField f_v_10m_agl{
    Sel{C::VWind, V::height_above_ground(10), {}}, 10u,
    "v_10m_agl", "10m AGL V Wind",
    kIdx_v_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of 10m_wind_gusts. Selector and title say 10 m, while the pattern list tries the surface
// gust first, so the level in the pattern may differ from the one stated here.
constexpr RecipeField f_wind_gust_10m_agl{
    Sel{C::WindGust, V::height_above_ground(10), {}}, 10u,
    "wind_gust_10m_agl", "10m AGL Wind Gust",
    kIdx_wind_gust_10m_agl, B::Surface, K::HeightAboveGround};
// Contour of the 2m temperature, dewpoint and humidity recipes with winds, and both fill and
// contour of mslp_10m_winds. Mean sea level has no number to give, so the level value is nullopt
// and the level kind alone describes it.
constexpr RecipeField f_pressure_reduced_to_mean_sea_level{
    Sel{C::PressureReducedToMeanSeaLevel, V::mean_sea_level(), {}}, std::nullopt,
    "pressure_reduced_to_mean_sea_level", "MSLP",
    kIdx_pressure_reduced_to_mean_sea_level, B::Surface, K::MeanSeaLevel};
// Fill of the precipitable_water recipe. A column total has no single level, hence nullopt.
constexpr RecipeField f_precipitable_water{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), {}}, std::nullopt,
    "precipitable_water", "Precipitable Water",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// Fill of the recipe with the slug cloud_cover; slug and key differ, so one cannot be used to look
// up the other.
constexpr RecipeField f_total_cloud_cover{
    Sel{C::TotalCloudCover, V::entire_atmosphere(), {}}, std::nullopt,
    "total_cloud_cover", "Total Cloud Cover",
    kIdx_total_cloud_cover, B::Surface, K::EntireAtmosphere};
// The layer is in the canonical field and the pattern; the selector's level is
// entire_atmosphere(), the same for low, middle and high cover. Besides its own recipe it is
// handed out by low_cloud_cover().
constexpr RecipeField f_low_cloud_cover{
    Sel{C::LowCloudCover, V::entire_atmosphere(), {}}, std::nullopt,
    "low_cloud_cover", "Low Cloud Cover",
    kIdx_low_cloud_cover, B::Surface, K::EntireAtmosphere};
// Fill of its own recipe and also returned by middle_cloud_cover(). It differs from the low field
// in the canonical field, not in the vertical selector.
constexpr RecipeField f_middle_cloud_cover{
    Sel{C::MiddleCloudCover, V::entire_atmosphere(), {}}, std::nullopt,
    "middle_cloud_cover", "Middle Cloud Cover",
    kIdx_middle_cloud_cover, B::Surface, K::EntireAtmosphere};
// Fill of its own recipe and also returned by high_cloud_cover().
constexpr RecipeField f_high_cloud_cover{
    Sel{C::HighCloudCover, V::entire_atmosphere(), {}}, std::nullopt,
    "high_cloud_cover", "High Cloud Cover",
    kIdx_high_cloud_cover, B::Surface, K::EntireAtmosphere};
// Fill of the visibility recipe. The thresholds of the visibility probabilities further down are
// in metres.
constexpr RecipeField f_visibility_surface{
    Sel{C::Visibility, V::surface(), {}}, std::nullopt,
    "visibility_surface", "Visibility",
    kIdx_visibility_surface, B::Surface, K::Surface};
// Fill of the total_qpf recipe. One-hour QPF and probability of precipitation use the same
// pattern, so key and selector must tell the three apart.
constexpr RecipeField f_total_qpf{
    Sel{C::TotalPrecipitation, V::surface(), {}}, std::nullopt,
    "total_qpf", "Total QPF",
    kIdx_total_qpf, B::Surface, K::Surface};
// Marked as a probability by its canonical field; the product stays at the default, unlike the
// threshold fields made with above() and below(). Its recipe is drawn in the RelativeHumidity
// style, not in Probability.
constexpr RecipeField f_probability_of_precipitation{
    Sel{C::ProbabilityOfPrecipitation, V::surface(), {}}, std::nullopt,
    "probability_of_precipitation", "Probability of Precipitation",
    kIdx_total_qpf, B::Surface, K::Surface};
// Fill of its own recipe, and the first of the four types returned by the accessors at the end.
constexpr RecipeField f_categorical_rain{
    Sel{C::CategoricalRain, V::surface(), {}}, std::nullopt,
    "categorical_rain", "Categorical Rain",
    kIdx_categorical_rain, B::Surface, K::Surface};
// The one categorical field with a second pattern, for files that write FRZR in place of CFRZR.
constexpr RecipeField f_categorical_freezing_rain{
    Sel{C::CategoricalFreezingRain, V::surface(), {}}, std::nullopt,
    "categorical_freezing_rain", "Categorical Freezing Rain",
    kIdx_categorical_freezing_rain, B::Surface, K::Surface};
// Fill of its own recipe and returned by categorical_ice_pellets(), as the same object.
constexpr RecipeField f_categorical_ice_pellets{
    Sel{C::CategoricalIcePellets, V::surface(), {}}, std::nullopt,
    "categorical_ice_pellets", "Categorical Ice Pellets",
    kIdx_categorical_ice_pellets, B::Surface, K::Surface};
// Fill of its own recipe and returned by categorical_snow(), as the same object.
constexpr RecipeField f_categorical_snow{
    Sel{C::CategoricalSnow, V::surface(), {}}, std::nullopt,
    "categorical_snow", "Categorical Snow",
    kIdx_categorical_snow, B::Surface, K::Surface};
// The key and title say 1 km, while selector and level value hold 1000 because heights are in
// metres. The bundle is Native, unlike that of the 2 m and 10 m fields.
constexpr RecipeField f_radar_reflectivity_1km_agl{
    Sel{C::RadarReflectivity, V::height_above_ground(1000), {}}, 1000u,
    "radar_reflectivity_1km_agl", "1km AGL Reflectivity",
    kIdx_radar_reflectivity_1km_agl, B::Native, K::HeightAboveGround};
// Fill of two recipes, composite_reflectivity and composite_reflectivity_uh; the second adds
// updraft helicity as contour.
constexpr RecipeField f_composite_reflectivity{
    Sel{C::CompositeReflectivity, V::entire_atmosphere(), {}}, std::nullopt,
    "composite_reflectivity", "Composite Reflectivity",
    kIdx_composite_reflectivity, B::Native, K::EntireAtmosphere};
// Contour of composite_reflectivity_uh and fill of uh_2to5km. A layer from 2000 to 5000 m cannot
// be given as one number, so the level value is nullopt and the bounds live in the selector.
constexpr RecipeField f_updraft_helicity{
    Sel{C::UpdraftHelicity, V::height_layer(2000, 5000), {}}, std::nullopt,
    "updraft_helicity", "Updraft Helicity",
    kIdx_updraft_helicity, B::Native, K::HeightAboveGroundLayer};
// Fill of simulated_ir_satellite, the one recipe with the Satellite style.
constexpr RecipeField f_simulated_infrared_brightness_temperature{
    Sel{C::SimulatedInfraredBrightnessTemperature, V::nominal_top(), {}}, std::nullopt,
    "simulated_infrared_brightness_temperature", "Simulated IR Satellite",
    kIdx_simulated_infrared_brightness_temperature, B::Native, K::NominalTop};
// Fill of smoke_pm25_native. The recipe is titled "PM2.5 Smoke" and drawn in the Temperature
// style, so neither title nor style of the recipe shows which level is read; the 8 m stand here.
constexpr RecipeField f_smoke_mass_density_8m_agl{
    Sel{C::SmokeMassDensity, V::height_above_ground(8), {}}, 8u,
    "smoke_mass_density_8m_agl", "8m AGL Smoke Mass Density",
    kIdx_smoke_mass_density_8m_agl, B::Native, K::HeightAboveGround};
// Fill of smoke_column, which also takes the Temperature style.
constexpr RecipeField f_column_integrated_smoke{
    Sel{C::ColumnIntegratedSmoke, V::entire_atmosphere(), {}}, std::nullopt,
    "column_integrated_smoke", "Column-Integrated Smoke",
    kIdx_column_integrated_smoke, B::Native, K::EntireAtmosphere};
// Has neither selector nor patterns, so it names no record of its own. The single layers are
// available as low_cloud_cover(), middle_cloud_cover() and high_cloud_cover(). Code that reads a
// field must expect both the missing selector and the empty list.
constexpr RecipeField f_cloud_cover_levels{
    std::nullopt, std::nullopt,
    "cloud_cover_levels", "Cloud Cover Levels",
    {}, B::Surface, K::EntireAtmosphere};
// Has no selector, because its four patterns stand for four parameters and one selector names one.
// Unlike cloud_cover_levels it does list patterns, so an empty selector does not imply an empty
// list.
constexpr RecipeField f_precipitation_type{
    std::nullopt, std::nullopt,
    "precipitation_type", "Precipitation Type",
    kIdx_precipitation_type, B::Surface, K::Surface};
// Has a level value, 1, but no selector: the two are independent, and a check for one does not
// answer for the other.
constexpr RecipeField f_lightning_flash_density{
    std::nullopt, 1u,
    "lightning_flash_density", "Lightning Flash Density",
    kIdx_lightning_flash_density, B::Surface, K::HeightAboveGround};
// No selector, while total_qpf with the same pattern has one. The one-hour interval appears in key
// and title only, since the pattern has no place for it.
constexpr RecipeField f_one_hour_qpf{
    std::nullopt, std::nullopt,
    "one_hour_qpf", "1h QPF",
    kIdx_total_qpf, B::Surface, K::Surface};
// No selector and no patterns, so no record is named for it. Its recipe leaves the contour empty
// but sets both winds, the only row with that combination.
constexpr RecipeField f_theta_e_2m_agl{
    std::nullopt, 2u,
    "theta_e_2m_agl", "2m AGL Theta-e",
    {}, B::Surface, K::HeightAboveGround};
// Like theta-e it has a level value of 2 but no selector and no patterns. The recipe 2m_heat_index
// draws it alone in the Temperature style.
constexpr RecipeField f_heat_index_2m_agl{
    std::nullopt, 2u,
    "heat_index_2m_agl", "2m AGL Heat Index",
    {}, B::Surface, K::HeightAboveGround};
// Built like the heat index field; the recipe 2m_wind_chill draws it alone.
constexpr RecipeField f_wind_chill_2m_agl{
    std::nullopt, 2u,
    "wind_chill_2m_agl", "2m AGL Wind Chill",
    {}, B::Surface, K::HeightAboveGround};
// First of the ensemble fields. EnsembleMean in the selector is what separates it from
// f_height_500mb. Fill and contour of gefs_avg_500mb_height_winds, contour of the GEFS temperature
// and humidity recipes at this level.
constexpr RecipeField f_gefs_mean_height_500mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(500), P::make(P::EnsembleMean)}, 500u,
    "gefs_mean_height_500mb", "GEFS 500mb Height Mean",
    kIdx_height_500mb, B::Pressure, K::Isobaric};
// Fill of gefs_avg_500mb_temperature_height_winds. Field keys say "gefs_mean" where the slugs say
// "gefs_avg".
constexpr RecipeField f_gefs_mean_temperature_500mb{
    Sel{C::Temperature, V::isobaric_hpa(500), P::make(P::EnsembleMean)}, 500u,
    "gefs_mean_temperature_500mb", "GEFS 500mb Temperature Mean",
    kIdx_temperature_500mb, B::Pressure, K::Isobaric};
// Wind U of the three GEFS mean recipes at 500mb: height, temperature and humidity.
constexpr RecipeField f_gefs_mean_u_500mb{
    Sel{C::UWind, V::isobaric_hpa(500), P::make(P::EnsembleMean)}, 500u,
    "gefs_mean_u_500mb", "GEFS 500mb U Wind Mean",
    kIdx_u_500mb, B::Pressure, K::Isobaric};
// Wind V of the same three GEFS recipes, so that all parts of each map are means.
constexpr RecipeField f_gefs_mean_v_500mb{
    Sel{C::VWind, V::isobaric_hpa(500), P::make(P::EnsembleMean)}, 500u,
    "gefs_mean_v_500mb", "GEFS 500mb V Wind Mean",
    kIdx_v_500mb, B::Pressure, K::Isobaric};
// Fill of gefs_avg_500mb_rh_height_winds.
constexpr RecipeField f_gefs_mean_rh_500mb{
    Sel{C::RelativeHumidity, V::isobaric_hpa(500), P::make(P::EnsembleMean)}, 500u,
    "gefs_mean_rh_500mb", "GEFS 500mb Relative Humidity Mean",
    kIdx_rh_500mb, B::Pressure, K::Isobaric};
// Fill of gefs_avg_2m_temperature_10m_winds. GEFS has no row with the 2m mean temperature alone,
// unlike the plain temperature.
constexpr RecipeField f_gefs_mean_temperature_2m_agl{
    Sel{C::Temperature, V::height_above_ground(2), P::make(P::EnsembleMean)}, 2u,
    "gefs_mean_temperature_2m_agl", "GEFS 2m AGL Temperature Mean",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of gefs_avg_2m_relative_humidity, which has neither contour nor winds; the plain humidity
// also has a version with both.
constexpr RecipeField f_gefs_mean_relative_humidity_2m_agl{
    Sel{C::RelativeHumidity, V::height_above_ground(2), P::make(P::EnsembleMean)}, 2u,
    "gefs_mean_relative_humidity_2m_agl", "GEFS 2m AGL Relative Humidity Mean",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Contour of the GEFS 2m temperature recipe, and fill and contour of gefs_avg_mslp_10m_winds. It
// accepts PRMSL only, where the GEFS spread of the same quantity has three patterns.
constexpr RecipeField f_gefs_mean_pressure_reduced_to_mean_sea_level{
    Sel{C::PressureReducedToMeanSeaLevel, V::mean_sea_level(), P::make(P::EnsembleMean)}, std::nullopt,
    "gefs_mean_pressure_reduced_to_mean_sea_level", "GEFS MSLP Mean",
    kIdx_gefs_mean_pressure_reduced_to_mean_sea_level, B::Surface, K::MeanSeaLevel};
// Wind U of the two GEFS recipes with 10m winds, temperature and MSLP.
constexpr RecipeField f_gefs_mean_u_10m_agl{
    Sel{C::UWind, V::height_above_ground(10), P::make(P::EnsembleMean)}, 10u,
    "gefs_mean_u_10m_agl", "GEFS 10m AGL U Wind Mean",
    kIdx_u_10m_agl, B::Surface, K::HeightAboveGround};
// Wind V of the same two GEFS recipes.
constexpr RecipeField f_gefs_mean_v_10m_agl{
    Sel{C::VWind, V::height_above_ground(10), P::make(P::EnsembleMean)}, 10u,
    "gefs_mean_v_10m_agl", "GEFS 10m AGL V Wind Mean",
    kIdx_v_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of gefs_avg_precipitable_water. Its selector equals that of the HREF mean, so the selector
// alone does not say which ensemble is meant.
constexpr RecipeField f_gefs_mean_precipitable_water{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), P::make(P::EnsembleMean)}, std::nullopt,
    "gefs_mean_precipitable_water", "GEFS Precipitable Water Mean",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// Fill of gefs_avg_cloud_cover; shares its selector with the HREF mean cloud cover but not its
// key.
constexpr RecipeField f_gefs_mean_total_cloud_cover{
    Sel{C::TotalCloudCover, V::entire_atmosphere(), P::make(P::EnsembleMean)}, std::nullopt,
    "gefs_mean_total_cloud_cover", "GEFS Total Cloud Cover Mean",
    kIdx_total_cloud_cover, B::Surface, K::EntireAtmosphere};
// The six hours stand in key and title; the selector asks for total precipitation at the surface
// and holds no interval.
constexpr RecipeField f_gefs_mean_6h_qpf{
    Sel{C::TotalPrecipitation, V::surface(), P::make(P::EnsembleMean)}, std::nullopt,
    "gefs_mean_6h_qpf", "GEFS 6h QPF Mean",
    kIdx_total_qpf, B::Surface, K::Surface};
// Uses EnsembleStandardDeviation, where the HREF and REFS spreads use EnsembleSpread. The two are
// different products, so a field copied from one family to the other needs this part changed.
constexpr RecipeField f_gefs_spread_height_500mb_stddev{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(500), P::make(P::EnsembleStandardDeviation)}, 500u,
    "gefs_spread_height_500mb_stddev", "GEFS 500mb Height Spread",
    kIdx_height_500mb, B::Pressure, K::Isobaric};
// Fill of gefs_spr_500mb_temperature_stddev. It takes the Temperature style although its values
// are deviations and not temperatures.
constexpr RecipeField f_gefs_spread_temperature_500mb_stddev{
    Sel{C::Temperature, V::isobaric_hpa(500), P::make(P::EnsembleStandardDeviation)}, 500u,
    "gefs_spread_temperature_500mb_stddev", "GEFS 500mb Temperature Spread",
    kIdx_temperature_500mb, B::Pressure, K::Isobaric};
// Fill of gefs_spr_500mb_rh_stddev, drawn alone; spread recipes carry no contour and no winds.
constexpr RecipeField f_gefs_spread_rh_500mb_stddev{
    Sel{C::RelativeHumidity, V::isobaric_hpa(500), P::make(P::EnsembleStandardDeviation)}, 500u,
    "gefs_spread_rh_500mb_stddev", "GEFS 500mb Relative Humidity Spread",
    kIdx_rh_500mb, B::Pressure, K::Isobaric};
// Fill of gefs_spr_2m_temperature_stddev. The AI-GEFS, HGEFS and QMD deviations of 2m temperature
// have this same selector and pattern; key and title make the difference.
constexpr RecipeField f_gefs_spread_temperature_2m_agl_stddev{
    Sel{C::Temperature, V::height_above_ground(2), P::make(P::EnsembleStandardDeviation)}, 2u,
    "gefs_spread_temperature_2m_agl_stddev", "GEFS 2m AGL Temperature Spread",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of gefs_spr_2m_relative_humidity_stddev.
constexpr RecipeField f_gefs_spread_relative_humidity_2m_agl_stddev{
    Sel{C::RelativeHumidity, V::height_above_ground(2), P::make(P::EnsembleStandardDeviation)}, 2u,
    "gefs_spread_relative_humidity_2m_agl_stddev", "GEFS 2m AGL Relative Humidity Spread",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Takes the three-pattern list of the plain pressure, while the AI-GEFS and HGEFS spreads take the
// list with PRMSL alone. PRMSL comes first in both, so they differ only for a file without it.
constexpr RecipeField f_gefs_spread_pressure_reduced_to_mean_sea_level_stddev{
    Sel{C::PressureReducedToMeanSeaLevel, V::mean_sea_level(), P::make(P::EnsembleStandardDeviation)}, std::nullopt,
    "gefs_spread_pressure_reduced_to_mean_sea_level_stddev", "GEFS MSLP Spread",
    kIdx_pressure_reduced_to_mean_sea_level, B::Surface, K::MeanSeaLevel};
// Fill of gefs_spr_precipitable_water_stddev, in the same style as the mean.
constexpr RecipeField f_gefs_spread_precipitable_water_stddev{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), P::make(P::EnsembleStandardDeviation)}, std::nullopt,
    "gefs_spread_precipitable_water_stddev", "GEFS Precipitable Water Spread",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// Fill of gefs_spr_cloud_cover_stddev, in the CloudCover style.
constexpr RecipeField f_gefs_spread_total_cloud_cover_stddev{
    Sel{C::TotalCloudCover, V::entire_atmosphere(), P::make(P::EnsembleStandardDeviation)}, std::nullopt,
    "gefs_spread_total_cloud_cover_stddev", "GEFS Total Cloud Cover Spread",
    kIdx_total_cloud_cover, B::Surface, K::EntireAtmosphere};
// Fill of gefs_spr_6h_qpf_stddev. As with the mean, nothing but key and title mentions the six
// hours.
constexpr RecipeField f_gefs_spread_6h_qpf_stddev{
    Sel{C::TotalPrecipitation, V::surface(), P::make(P::EnsembleStandardDeviation)}, std::nullopt,
    "gefs_spread_6h_qpf_stddev", "GEFS 6h QPF Spread",
    kIdx_total_qpf, B::Surface, K::Surface};
// First of five AI-GEFS spreads: 2m temperature, 500mb height and temperature, MSLP and QPF. HGEFS
// has the same five, and neither family has mean fields here.
constexpr RecipeField f_aigefs_spread_temperature_2m_agl_stddev{
    Sel{C::Temperature, V::height_above_ground(2), P::make(P::EnsembleStandardDeviation)}, 2u,
    "aigefs_spread_temperature_2m_agl_stddev", "AI-GEFS 2m AGL Temperature Spread",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of aigefs_spr_500mb_height_stddev. The key spells out "spread" and the slug shortens it to
// "spr".
constexpr RecipeField f_aigefs_spread_height_500mb_stddev{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(500), P::make(P::EnsembleStandardDeviation)}, 500u,
    "aigefs_spread_height_500mb_stddev", "AI-GEFS 500mb Height Spread",
    kIdx_height_500mb, B::Pressure, K::Isobaric};
// Fill of aigefs_spr_500mb_temperature_stddev.
constexpr RecipeField f_aigefs_spread_temperature_500mb_stddev{
    Sel{C::Temperature, V::isobaric_hpa(500), P::make(P::EnsembleStandardDeviation)}, 500u,
    "aigefs_spread_temperature_500mb_stddev", "AI-GEFS 500mb Temperature Spread",
    kIdx_temperature_500mb, B::Pressure, K::Isobaric};
// Fill of aigefs_spr_mslp_stddev in the Pressure style. Borrows the pattern list named after the
// GEFS mean, so an edit meant for that mean would reach this field as well.
constexpr RecipeField f_aigefs_spread_pressure_reduced_to_mean_sea_level_stddev{
    Sel{C::PressureReducedToMeanSeaLevel, V::mean_sea_level(), P::make(P::EnsembleStandardDeviation)}, std::nullopt,
    "aigefs_spread_pressure_reduced_to_mean_sea_level_stddev", "AI-GEFS MSLP Spread",
    kIdx_gefs_mean_pressure_reduced_to_mean_sea_level, B::Surface, K::MeanSeaLevel};
// Fill of aigefs_spr_6h_qpf_stddev; its selector is the same as that of the GEFS spread.
constexpr RecipeField f_aigefs_spread_6h_qpf_stddev{
    Sel{C::TotalPrecipitation, V::surface(), P::make(P::EnsembleStandardDeviation)}, std::nullopt,
    "aigefs_spread_6h_qpf_stddev", "AI-GEFS 6h QPF Spread",
    kIdx_total_qpf, B::Surface, K::Surface};
// Differs from the AI-GEFS field in key and title alone. They stay separate objects because each
// recipe row has to report its own key.
constexpr RecipeField f_hgefs_spread_temperature_2m_agl_stddev{
    Sel{C::Temperature, V::height_above_ground(2), P::make(P::EnsembleStandardDeviation)}, 2u,
    "hgefs_spread_temperature_2m_agl_stddev", "HGEFS 2m AGL Temperature Spread",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of hgefs_spr_500mb_height_stddev, with the selector and pattern of the AI-GEFS field.
constexpr RecipeField f_hgefs_spread_height_500mb_stddev{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(500), P::make(P::EnsembleStandardDeviation)}, 500u,
    "hgefs_spread_height_500mb_stddev", "HGEFS 500mb Height Spread",
    kIdx_height_500mb, B::Pressure, K::Isobaric};
// Fill of hgefs_spr_500mb_temperature_stddev.
constexpr RecipeField f_hgefs_spread_temperature_500mb_stddev{
    Sel{C::Temperature, V::isobaric_hpa(500), P::make(P::EnsembleStandardDeviation)}, 500u,
    "hgefs_spread_temperature_500mb_stddev", "HGEFS 500mb Temperature Spread",
    kIdx_temperature_500mb, B::Pressure, K::Isobaric};
// Fill of hgefs_spr_mslp_stddev; the third user of the list with PRMSL alone.
constexpr RecipeField f_hgefs_spread_pressure_reduced_to_mean_sea_level_stddev{
    Sel{C::PressureReducedToMeanSeaLevel, V::mean_sea_level(), P::make(P::EnsembleStandardDeviation)}, std::nullopt,
    "hgefs_spread_pressure_reduced_to_mean_sea_level_stddev", "HGEFS MSLP Spread",
    kIdx_gefs_mean_pressure_reduced_to_mean_sea_level, B::Surface, K::MeanSeaLevel};
// Fill of hgefs_spr_6h_qpf_stddev, the last field of the standard deviation families before HREF
// begins.
constexpr RecipeField f_hgefs_spread_6h_qpf_stddev{
    Sel{C::TotalPrecipitation, V::surface(), P::make(P::EnsembleStandardDeviation)}, std::nullopt,
    "hgefs_spread_6h_qpf_stddev", "HGEFS 6h QPF Spread",
    kIdx_total_qpf, B::Surface, K::Surface};
// First of seven HREF spreads. The product is EnsembleSpread, and accordingly key and slug have no
// "stddev" at the end.
constexpr RecipeField f_href_spread_temperature_2m_agl{
    Sel{C::Temperature, V::height_above_ground(2), P::make(P::EnsembleSpread)}, 2u,
    "href_spread_temperature_2m_agl", "HREF 2m AGL Temperature Spread",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of href_sprd_2m_dewpoint. The slugs of HREF and REFS shorten spread to "sprd", those of the
// GEFS families to "spr".
constexpr RecipeField f_href_spread_dewpoint_2m_agl{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make(P::EnsembleSpread)}, 2u,
    "href_spread_dewpoint_2m_agl", "HREF 2m AGL Dewpoint Spread",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Spread of the speed, read from WIND and not from the components. Its recipe takes the Winds
// style but sets no wind arrows, as both wind pointers are null.
constexpr RecipeField f_href_spread_wind_speed_10m_agl{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make(P::EnsembleSpread)}, 10u,
    "href_spread_wind_speed_10m_agl", "HREF 10m AGL Wind Speed Spread",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Accepts MSLET alone. REFS has the same selector with PRMSL as second choice, so the two fields
// can resolve differently for the same file.
constexpr RecipeField f_href_spread_pressure_reduced_to_mean_sea_level{
    Sel{C::PressureReducedToMeanSeaLevel, V::mean_sea_level(), P::make(P::EnsembleSpread)}, std::nullopt,
    "href_spread_pressure_reduced_to_mean_sea_level", "HREF MSLP Spread",
    kIdx_href_spread_pressure_reduced_to_mean_sea_level, B::Surface, K::MeanSeaLevel};
// Fill of href_sprd_precipitable_water.
constexpr RecipeField f_href_spread_precipitable_water{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), P::make(P::EnsembleSpread)}, std::nullopt,
    "href_spread_precipitable_water", "HREF Precipitable Water Spread",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// Fill of href_sprd_500mb_height. It belongs to the Pressure bundle, while the 2 m and 10 m fields
// of the same ensemble are in Surface.
constexpr RecipeField f_href_spread_height_500mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(500), P::make(P::EnsembleSpread)}, 500u,
    "href_spread_height_500mb", "HREF 500mb Height Spread",
    kIdx_height_500mb, B::Pressure, K::Isobaric};
// Fill of href_sprd_500mb_temperature.
constexpr RecipeField f_href_spread_temperature_500mb{
    Sel{C::Temperature, V::isobaric_hpa(500), P::make(P::EnsembleSpread)}, 500u,
    "href_spread_temperature_500mb", "HREF 500mb Temperature Spread",
    kIdx_temperature_500mb, B::Pressure, K::Isobaric};
// First of nine HREF means. They cover the seven quantities of the HREF spreads plus visibility
// and total cloud cover.
constexpr RecipeField f_href_mean_temperature_2m_agl{
    Sel{C::Temperature, V::height_above_ground(2), P::make(P::EnsembleMean)}, 2u,
    "href_mean_temperature_2m_agl", "HREF 2m AGL Temperature Mean",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of href_mean_2m_dewpoint; the QMD mean dewpoint has an equal selector under another key.
constexpr RecipeField f_href_mean_dewpoint_2m_agl{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make(P::EnsembleMean)}, 2u,
    "href_mean_dewpoint_2m_agl", "HREF 2m AGL Dewpoint Mean",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of href_mean_10m_wind_speed. Averaged speed is not the speed of the averaged wind, so it
// cannot be replaced by mean U and V.
constexpr RecipeField f_href_mean_wind_speed_10m_agl{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make(P::EnsembleMean)}, 10u,
    "href_mean_wind_speed_10m_agl", "HREF 10m AGL Wind Speed Mean",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Uses the MSLET list of the HREF spread, so mean and spread are looked for under the same
// parameter.
constexpr RecipeField f_href_mean_pressure_reduced_to_mean_sea_level{
    Sel{C::PressureReducedToMeanSeaLevel, V::mean_sea_level(), P::make(P::EnsembleMean)}, std::nullopt,
    "href_mean_pressure_reduced_to_mean_sea_level", "HREF MSLP Mean",
    kIdx_href_spread_pressure_reduced_to_mean_sea_level, B::Surface, K::MeanSeaLevel};
// Fill of href_mean_precipitable_water.
constexpr RecipeField f_href_mean_precipitable_water{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), P::make(P::EnsembleMean)}, std::nullopt,
    "href_mean_precipitable_water", "HREF Precipitable Water Mean",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// Fill of href_mean_500mb_height and nothing more: the contour pointer is null, unlike in the GEFS
// mean height recipe.
constexpr RecipeField f_href_mean_height_500mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(500), P::make(P::EnsembleMean)}, 500u,
    "href_mean_height_500mb", "HREF 500mb Height Mean",
    kIdx_height_500mb, B::Pressure, K::Isobaric};
// Fill of href_mean_500mb_temperature, drawn without heights or winds.
constexpr RecipeField f_href_mean_temperature_500mb{
    Sel{C::Temperature, V::isobaric_hpa(500), P::make(P::EnsembleMean)}, 500u,
    "href_mean_temperature_500mb", "HREF 500mb Temperature Mean",
    kIdx_temperature_500mb, B::Pressure, K::Isobaric};
// Fill of href_mean_visibility. For visibility HREF offers the mean and REFS the spread.
constexpr RecipeField f_href_mean_visibility_surface{
    Sel{C::Visibility, V::surface(), P::make(P::EnsembleMean)}, std::nullopt,
    "href_mean_visibility_surface", "HREF Visibility Mean",
    kIdx_visibility_surface, B::Surface, K::Surface};
// Fill of href_mean_cloud_cover; the word "total" is in key and title but not in the slug.
constexpr RecipeField f_href_mean_total_cloud_cover{
    Sel{C::TotalCloudCover, V::entire_atmosphere(), P::make(P::EnsembleMean)}, std::nullopt,
    "href_mean_total_cloud_cover", "HREF Total Cloud Cover Mean",
    kIdx_total_cloud_cover, B::Surface, K::EntireAtmosphere};
// First of nine REFS spreads. REFS has no mean fields in this table.
constexpr RecipeField f_refs_spread_temperature_2m_agl{
    Sel{C::Temperature, V::height_above_ground(2), P::make(P::EnsembleSpread)}, 2u,
    "refs_spread_temperature_2m_agl", "REFS 2m AGL Temperature Spread",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of refs_sprd_2m_dewpoint, with the same selector as the HREF spread.
constexpr RecipeField f_refs_spread_dewpoint_2m_agl{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make(P::EnsembleSpread)}, 2u,
    "refs_spread_dewpoint_2m_agl", "REFS 2m AGL Dewpoint Spread",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of refs_sprd_10m_wind_speed, from the WIND pattern shared with HREF.
constexpr RecipeField f_refs_spread_wind_speed_10m_agl{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make(P::EnsembleSpread)}, 10u,
    "refs_spread_wind_speed_10m_agl", "REFS 10m AGL Wind Speed Spread",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// The only user of the list that tries MSLET and then PRMSL.
constexpr RecipeField f_refs_spread_pressure_reduced_to_mean_sea_level{
    Sel{C::PressureReducedToMeanSeaLevel, V::mean_sea_level(), P::make(P::EnsembleSpread)}, std::nullopt,
    "refs_spread_pressure_reduced_to_mean_sea_level", "REFS MSLP Spread",
    kIdx_refs_spread_pressure_reduced_to_mean_sea_level, B::Surface, K::MeanSeaLevel};
// Fill of refs_sprd_precipitable_water.
constexpr RecipeField f_refs_spread_precipitable_water{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), P::make(P::EnsembleSpread)}, std::nullopt,
    "refs_spread_precipitable_water", "REFS Precipitable Water Spread",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// Fill of refs_sprd_500mb_height; in the table it follows visibility and cloud cover, whereas here
// it comes before them.
constexpr RecipeField f_refs_spread_height_500mb{
    Sel{C::GeopotentialHeight, V::isobaric_hpa(500), P::make(P::EnsembleSpread)}, 500u,
    "refs_spread_height_500mb", "REFS 500mb Height Spread",
    kIdx_height_500mb, B::Pressure, K::Isobaric};
// Fill of refs_sprd_500mb_temperature, the last of the REFS spreads in listing order.
constexpr RecipeField f_refs_spread_temperature_500mb{
    Sel{C::Temperature, V::isobaric_hpa(500), P::make(P::EnsembleSpread)}, 500u,
    "refs_spread_temperature_500mb", "REFS 500mb Temperature Spread",
    kIdx_temperature_500mb, B::Pressure, K::Isobaric};
// Fill of refs_sprd_visibility in the Visibility style, so a spread in metres shares the style of
// the plain visibility.
constexpr RecipeField f_refs_spread_visibility_surface{
    Sel{C::Visibility, V::surface(), P::make(P::EnsembleSpread)}, std::nullopt,
    "refs_spread_visibility_surface", "REFS Visibility Spread",
    kIdx_visibility_surface, B::Surface, K::Surface};
// Fill of refs_sprd_cloud_cover.
constexpr RecipeField f_refs_spread_total_cloud_cover{
    Sel{C::TotalCloudCover, V::entire_atmosphere(), P::make(P::EnsembleSpread)}, std::nullopt,
    "refs_spread_total_cloud_cover", "REFS Total Cloud Cover Spread",
    kIdx_total_cloud_cover, B::Surface, K::EntireAtmosphere};
// First of the QMD fields. Their keys begin with "qmd_", the slugs of their recipes with
// "nbm_qmd_", and the titles with "NBM QMD".
constexpr RecipeField f_qmd_temperature_2m_agl_mean{
    Sel{C::Temperature, V::height_above_ground(2), P::make(P::EnsembleMean)}, 2u,
    "qmd_temperature_2m_agl_mean", "NBM QMD 2m AGL Temperature Mean",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_temperature_stddev. The selector is the one of the GEFS spread, but the title
// says "Std Dev" instead of "Spread".
constexpr RecipeField f_qmd_temperature_2m_agl_stddev{
    Sel{C::Temperature, V::height_above_ground(2), P::make(P::EnsembleStandardDeviation)}, 2u,
    "qmd_temperature_2m_agl_stddev", "NBM QMD 2m AGL Temperature Std Dev",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Percentiles are whole numbers: make_percentile(5) is the 5th, not 5 thousandths as in above()
// and below(). Key and title pad it to "p05" and "P05", which keeps names in numeric order when
// sorted as text.
constexpr RecipeField f_qmd_temperature_2m_agl_p05{
    Sel{C::Temperature, V::height_above_ground(2), P::make_percentile(5)}, 2u,
    "qmd_temperature_2m_agl_p05", "NBM QMD 2m AGL Temperature P05",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// The 10th percentile. The seven steps 5, 10, 25, 50, 75, 90 and 95 are the same for each QMD
// quantity.
constexpr RecipeField f_qmd_temperature_2m_agl_p10{
    Sel{C::Temperature, V::height_above_ground(2), P::make_percentile(10)}, 2u,
    "qmd_temperature_2m_agl_p10", "NBM QMD 2m AGL Temperature P10",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// The 25th percentile; the number is written in the selector, the key and the title, and the three
// must agree.
constexpr RecipeField f_qmd_temperature_2m_agl_p25{
    Sel{C::Temperature, V::height_above_ground(2), P::make_percentile(25)}, 2u,
    "qmd_temperature_2m_agl_p25", "NBM QMD 2m AGL Temperature P25",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// The 50th percentile is the median. It is a field apart from the mean, and for lopsided
// distributions the two differ.
constexpr RecipeField f_qmd_temperature_2m_agl_p50{
    Sel{C::Temperature, V::height_above_ground(2), P::make_percentile(50)}, 2u,
    "qmd_temperature_2m_agl_p50", "NBM QMD 2m AGL Temperature P50",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// The 75th percentile; together with P25 it bounds the middle half of the distribution.
constexpr RecipeField f_qmd_temperature_2m_agl_p75{
    Sel{C::Temperature, V::height_above_ground(2), P::make_percentile(75)}, 2u,
    "qmd_temperature_2m_agl_p75", "NBM QMD 2m AGL Temperature P75",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// The 90th percentile, at the same distance from the top as P10 is from the bottom.
constexpr RecipeField f_qmd_temperature_2m_agl_p90{
    Sel{C::Temperature, V::height_above_ground(2), P::make_percentile(90)}, 2u,
    "qmd_temperature_2m_agl_p90", "NBM QMD 2m AGL Temperature P90",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// The 95th percentile; with P05 it encloses 95 - 5 = 90 percent of the distribution.
constexpr RecipeField f_qmd_temperature_2m_agl_p95{
    Sel{C::Temperature, V::height_above_ground(2), P::make_percentile(95)}, 2u,
    "qmd_temperature_2m_agl_p95", "NBM QMD 2m AGL Temperature P95",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_dewpoint_mean. The dewpoint set repeats the nine temperature statistics with
// another canonical field and pattern.
constexpr RecipeField f_qmd_dewpoint_2m_agl_mean{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make(P::EnsembleMean)}, 2u,
    "qmd_dewpoint_2m_agl_mean", "NBM QMD 2m AGL Dewpoint Mean",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_dewpoint_stddev, in the Dewpoint style of the mean.
constexpr RecipeField f_qmd_dewpoint_2m_agl_stddev{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make(P::EnsembleStandardDeviation)}, 2u,
    "qmd_dewpoint_2m_agl_stddev", "NBM QMD 2m AGL Dewpoint Std Dev",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Lowest dewpoint percentile. It draws alone, as do all the QMD recipes: their contour and wind
// pointers are null.
constexpr RecipeField f_qmd_dewpoint_2m_agl_p05{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make_percentile(5)}, 2u,
    "qmd_dewpoint_2m_agl_p05", "NBM QMD 2m AGL Dewpoint P05",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_dewpoint_p10; it differs from P05 in the selector's percentile, not in the
// pattern.
constexpr RecipeField f_qmd_dewpoint_2m_agl_p10{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make_percentile(10)}, 2u,
    "qmd_dewpoint_2m_agl_p10", "NBM QMD 2m AGL Dewpoint P10",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_dewpoint_p25.
constexpr RecipeField f_qmd_dewpoint_2m_agl_p25{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make_percentile(25)}, 2u,
    "qmd_dewpoint_2m_agl_p25", "NBM QMD 2m AGL Dewpoint P25",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_dewpoint_p50, the median beside the mean above.
constexpr RecipeField f_qmd_dewpoint_2m_agl_p50{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make_percentile(50)}, 2u,
    "qmd_dewpoint_2m_agl_p50", "NBM QMD 2m AGL Dewpoint P50",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_dewpoint_p75.
constexpr RecipeField f_qmd_dewpoint_2m_agl_p75{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make_percentile(75)}, 2u,
    "qmd_dewpoint_2m_agl_p75", "NBM QMD 2m AGL Dewpoint P75",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_dewpoint_p90.
constexpr RecipeField f_qmd_dewpoint_2m_agl_p90{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make_percentile(90)}, 2u,
    "qmd_dewpoint_2m_agl_p90", "NBM QMD 2m AGL Dewpoint P90",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_dewpoint_p95, after which the table goes on with the dewpoint probabilities.
constexpr RecipeField f_qmd_dewpoint_2m_agl_p95{
    Sel{C::Dewpoint, V::height_above_ground(2), P::make_percentile(95)}, 2u,
    "qmd_dewpoint_2m_agl_p95", "NBM QMD 2m AGL Dewpoint P95",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// Humidity begins with a percentile: this QMD set has no mean, no standard deviation and no
// probabilities, so code must not expect the same members for each quantity.
constexpr RecipeField f_qmd_relative_humidity_2m_agl_p05{
    Sel{C::RelativeHumidity, V::height_above_ground(2), P::make_percentile(5)}, 2u,
    "qmd_relative_humidity_2m_agl_p05", "NBM QMD 2m AGL Relative Humidity P05",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_relative_humidity_p10.
constexpr RecipeField f_qmd_relative_humidity_2m_agl_p10{
    Sel{C::RelativeHumidity, V::height_above_ground(2), P::make_percentile(10)}, 2u,
    "qmd_relative_humidity_2m_agl_p10", "NBM QMD 2m AGL Relative Humidity P10",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_relative_humidity_p25.
constexpr RecipeField f_qmd_relative_humidity_2m_agl_p25{
    Sel{C::RelativeHumidity, V::height_above_ground(2), P::make_percentile(25)}, 2u,
    "qmd_relative_humidity_2m_agl_p25", "NBM QMD 2m AGL Relative Humidity P25",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_relative_humidity_p50, the only middle value offered here because there is no
// mean.
constexpr RecipeField f_qmd_relative_humidity_2m_agl_p50{
    Sel{C::RelativeHumidity, V::height_above_ground(2), P::make_percentile(50)}, 2u,
    "qmd_relative_humidity_2m_agl_p50", "NBM QMD 2m AGL Relative Humidity P50",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_relative_humidity_p75.
constexpr RecipeField f_qmd_relative_humidity_2m_agl_p75{
    Sel{C::RelativeHumidity, V::height_above_ground(2), P::make_percentile(75)}, 2u,
    "qmd_relative_humidity_2m_agl_p75", "NBM QMD 2m AGL Relative Humidity P75",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_relative_humidity_p90.
constexpr RecipeField f_qmd_relative_humidity_2m_agl_p90{
    Sel{C::RelativeHumidity, V::height_above_ground(2), P::make_percentile(90)}, 2u,
    "qmd_relative_humidity_2m_agl_p90", "NBM QMD 2m AGL Relative Humidity P90",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_2m_relative_humidity_p95, the seventh and last of the humidity set.
constexpr RecipeField f_qmd_relative_humidity_2m_agl_p95{
    Sel{C::RelativeHumidity, V::height_above_ground(2), P::make_percentile(95)}, 2u,
    "qmd_relative_humidity_2m_agl_p95", "NBM QMD 2m AGL Relative Humidity P95",
    kIdx_relative_humidity_2m_agl, B::Surface, K::HeightAboveGround};
// Uses its own gust list with the 10 m entry alone, so a surface gust in the same file cannot take
// its place.
constexpr RecipeField f_qmd_wind_gust_10m_agl_mean{
    Sel{C::WindGust, V::height_above_ground(10), P::make(P::EnsembleMean)}, 10u,
    "qmd_wind_gust_10m_agl_mean", "NBM QMD 10m AGL Wind Gust Mean",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_gust_stddev. In the table two gust probabilities stand between this and
// the percentiles.
constexpr RecipeField f_qmd_wind_gust_10m_agl_stddev{
    Sel{C::WindGust, V::height_above_ground(10), P::make(P::EnsembleStandardDeviation)}, 10u,
    "qmd_wind_gust_10m_agl_stddev", "NBM QMD 10m AGL Wind Gust Std Dev",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_gust_p05, in the WindGust style.
constexpr RecipeField f_qmd_wind_gust_10m_agl_p05{
    Sel{C::WindGust, V::height_above_ground(10), P::make_percentile(5)}, 10u,
    "qmd_wind_gust_10m_agl_p05", "NBM QMD 10m AGL Wind Gust P05",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_gust_p10.
constexpr RecipeField f_qmd_wind_gust_10m_agl_p10{
    Sel{C::WindGust, V::height_above_ground(10), P::make_percentile(10)}, 10u,
    "qmd_wind_gust_10m_agl_p10", "NBM QMD 10m AGL Wind Gust P10",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_gust_p25.
constexpr RecipeField f_qmd_wind_gust_10m_agl_p25{
    Sel{C::WindGust, V::height_above_ground(10), P::make_percentile(25)}, 10u,
    "qmd_wind_gust_10m_agl_p25", "NBM QMD 10m AGL Wind Gust P25",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_gust_p50, the median gust.
constexpr RecipeField f_qmd_wind_gust_10m_agl_p50{
    Sel{C::WindGust, V::height_above_ground(10), P::make_percentile(50)}, 10u,
    "qmd_wind_gust_10m_agl_p50", "NBM QMD 10m AGL Wind Gust P50",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_gust_p75.
constexpr RecipeField f_qmd_wind_gust_10m_agl_p75{
    Sel{C::WindGust, V::height_above_ground(10), P::make_percentile(75)}, 10u,
    "qmd_wind_gust_10m_agl_p75", "NBM QMD 10m AGL Wind Gust P75",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_gust_p90.
constexpr RecipeField f_qmd_wind_gust_10m_agl_p90{
    Sel{C::WindGust, V::height_above_ground(10), P::make_percentile(90)}, 10u,
    "qmd_wind_gust_10m_agl_p90", "NBM QMD 10m AGL Wind Gust P90",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_gust_p95; the three higher gust probabilities follow it in the table.
constexpr RecipeField f_qmd_wind_gust_10m_agl_p95{
    Sel{C::WindGust, V::height_above_ground(10), P::make_percentile(95)}, 10u,
    "qmd_wind_gust_10m_agl_p95", "NBM QMD 10m AGL Wind Gust P95",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_speed_mean. Speed uses the Winds style and gusts use WindGust, although
// both are in metres per second at 10 m.
constexpr RecipeField f_qmd_wind_speed_10m_agl_mean{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make(P::EnsembleMean)}, 10u,
    "qmd_wind_speed_10m_agl_mean", "NBM QMD 10m AGL Wind Speed Mean",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_speed_stddev, followed in the table by the two lowest speed
// probabilities.
constexpr RecipeField f_qmd_wind_speed_10m_agl_stddev{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make(P::EnsembleStandardDeviation)}, 10u,
    "qmd_wind_speed_10m_agl_stddev", "NBM QMD 10m AGL Wind Speed Std Dev",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_speed_p05. The pattern list is named after the HREF spread, but its
// WIND text fits any product.
constexpr RecipeField f_qmd_wind_speed_10m_agl_p05{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make_percentile(5)}, 10u,
    "qmd_wind_speed_10m_agl_p05", "NBM QMD 10m AGL Wind Speed P05",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_speed_p10.
constexpr RecipeField f_qmd_wind_speed_10m_agl_p10{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make_percentile(10)}, 10u,
    "qmd_wind_speed_10m_agl_p10", "NBM QMD 10m AGL Wind Speed P10",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_speed_p25.
constexpr RecipeField f_qmd_wind_speed_10m_agl_p25{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make_percentile(25)}, 10u,
    "qmd_wind_speed_10m_agl_p25", "NBM QMD 10m AGL Wind Speed P25",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_speed_p50, the median speed.
constexpr RecipeField f_qmd_wind_speed_10m_agl_p50{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make_percentile(50)}, 10u,
    "qmd_wind_speed_10m_agl_p50", "NBM QMD 10m AGL Wind Speed P50",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_speed_p75.
constexpr RecipeField f_qmd_wind_speed_10m_agl_p75{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make_percentile(75)}, 10u,
    "qmd_wind_speed_10m_agl_p75", "NBM QMD 10m AGL Wind Speed P75",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_speed_p90.
constexpr RecipeField f_qmd_wind_speed_10m_agl_p90{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make_percentile(90)}, 10u,
    "qmd_wind_speed_10m_agl_p90", "NBM QMD 10m AGL Wind Speed P90",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Fill of nbm_qmd_10m_wind_speed_p95, after which the three higher speed probabilities are listed.
constexpr RecipeField f_qmd_wind_speed_10m_agl_p95{
    Sel{C::WindSpeed, V::height_above_ground(10), P::make_percentile(95)}, 10u,
    "qmd_wind_speed_10m_agl_p95", "NBM QMD 10m AGL Wind Speed P95",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// First threshold field: 270.928 K * 1000 = 270928, passed to below() because the key says "lt".
// The key writes the decimal point as "p", giving 270p928k, and the slug says "below" where the
// key says "lt".
constexpr RecipeField f_qmd_probability_temperature_2m_agl_lt_270p928k{
    Sel{C::Temperature, V::height_above_ground(2), below(270928)}, 2u,
    "qmd_probability_temperature_2m_agl_lt_270p928k", "NBM QMD Probability 2m AGL Temperature < 270.928 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// 273.15 K becomes 273150; the trailing zero matters, as 27315 would mean 27.315 K. This is 0
// degrees Celsius.
constexpr RecipeField f_qmd_probability_temperature_2m_agl_lt_273p15k{
    Sel{C::Temperature, V::height_above_ground(2), below(273150)}, 2u,
    "qmd_probability_temperature_2m_agl_lt_273p15k", "NBM QMD Probability 2m AGL Temperature < 273.15 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// The first use of above(): 299.817 K becomes 299817 as a lower limit, and the key changes from
// "lt" to "gt".
constexpr RecipeField f_qmd_probability_temperature_2m_agl_gt_299p817k{
    Sel{C::Temperature, V::height_above_ground(2), above(299817)}, 2u,
    "qmd_probability_temperature_2m_agl_gt_299p817k", "NBM QMD Probability 2m AGL Temperature > 299.817 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// 305.372 K becomes 305372. The recipes of these fields use the Probability style, not the style
// of the underlying quantity.
constexpr RecipeField f_qmd_probability_temperature_2m_agl_gt_305p372k{
    Sel{C::Temperature, V::height_above_ground(2), above(305372)}, 2u,
    "qmd_probability_temperature_2m_agl_gt_305p372k", "NBM QMD Probability 2m AGL Temperature > 305.372 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// 310.928 K becomes 310928, without rounding because the title has three decimals.
constexpr RecipeField f_qmd_probability_temperature_2m_agl_gt_310p928k{
    Sel{C::Temperature, V::height_above_ground(2), above(310928)}, 2u,
    "qmd_probability_temperature_2m_agl_gt_310p928k", "NBM QMD Probability 2m AGL Temperature > 310.928 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// 316.483 K becomes 316483, the highest of the four upper temperature limits.
constexpr RecipeField f_qmd_probability_temperature_2m_agl_gt_316p483k{
    Sel{C::Temperature, V::height_above_ground(2), above(316483)}, 2u,
    "qmd_probability_temperature_2m_agl_gt_316p483k", "NBM QMD Probability 2m AGL Temperature > 316.483 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// The one dewpoint limit of the set that asks for values below; the other four use above().
constexpr RecipeField f_qmd_probability_dewpoint_2m_agl_lt_273p15k{
    Sel{C::Dewpoint, V::height_above_ground(2), below(273150)}, 2u,
    "qmd_probability_dewpoint_2m_agl_lt_273p15k", "NBM QMD Probability 2m AGL Dewpoint < 273.15 K",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// 288.706 K becomes 288706.
constexpr RecipeField f_qmd_probability_dewpoint_2m_agl_gt_288p706k{
    Sel{C::Dewpoint, V::height_above_ground(2), above(288706)}, 2u,
    "qmd_probability_dewpoint_2m_agl_gt_288p706k", "NBM QMD Probability 2m AGL Dewpoint > 288.706 K",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// 291.483 K becomes 291483. REFS and HREF ask for 291480, which is a different threshold and not
// an equal selector.
constexpr RecipeField f_qmd_probability_dewpoint_2m_agl_gt_291p483k{
    Sel{C::Dewpoint, V::height_above_ground(2), above(291483)}, 2u,
    "qmd_probability_dewpoint_2m_agl_gt_291p483k", "NBM QMD Probability 2m AGL Dewpoint > 291.483 K",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// 294.261 K becomes 294261, one thousandth of a kelvin more than the 294260 of REFS and HREF.
constexpr RecipeField f_qmd_probability_dewpoint_2m_agl_gt_294p261k{
    Sel{C::Dewpoint, V::height_above_ground(2), above(294261)}, 2u,
    "qmd_probability_dewpoint_2m_agl_gt_294p261k", "NBM QMD Probability 2m AGL Dewpoint > 294.261 K",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// 297.039 K becomes 297039, the highest dewpoint limit.
constexpr RecipeField f_qmd_probability_dewpoint_2m_agl_gt_297p039k{
    Sel{C::Dewpoint, V::height_above_ground(2), above(297039)}, 2u,
    "qmd_probability_dewpoint_2m_agl_gt_297p039k", "NBM QMD Probability 2m AGL Dewpoint > 297.039 K",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// The title has four decimals but the selector holds thousandths: 17.4911 * 1000 = 17491.1, stored
// as 17491. A lookup has to use the rounded number, while key and title keep the full one.
constexpr RecipeField f_qmd_probability_wind_gust_10m_agl_gt_17p4911ms{
    Sel{C::WindGust, V::height_above_ground(10), above(17491)}, 10u,
    "qmd_probability_wind_gust_10m_agl_gt_17p4911ms", "NBM QMD Probability 10m AGL Wind Gust > 17.4911 m/s",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// 21.0922 * 1000 = 21092.2, rounded to 21092. In the table this and the 17.4911 limit come before
// the percentiles.
constexpr RecipeField f_qmd_probability_wind_gust_10m_agl_gt_21p0922ms{
    Sel{C::WindGust, V::height_above_ground(10), above(21092)}, 10u,
    "qmd_probability_wind_gust_10m_agl_gt_21p0922ms", "NBM QMD Probability 10m AGL Wind Gust > 21.0922 m/s",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// 24.6933 * 1000 = 24693.3, rounded to 24693. The wind speed set has the same limit under its own
// canonical field.
constexpr RecipeField f_qmd_probability_wind_gust_10m_agl_gt_24p6933ms{
    Sel{C::WindGust, V::height_above_ground(10), above(24693)}, 10u,
    "qmd_probability_wind_gust_10m_agl_gt_24p6933ms", "NBM QMD Probability 10m AGL Wind Gust > 24.6933 m/s",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// 28.8089 * 1000 = 28808.9, which rounds up to 28809; cutting off the decimal would give 28808 and
// a different selector.
constexpr RecipeField f_qmd_probability_wind_gust_10m_agl_gt_28p8089ms{
    Sel{C::WindGust, V::height_above_ground(10), above(28809)}, 10u,
    "qmd_probability_wind_gust_10m_agl_gt_28p8089ms", "NBM QMD Probability 10m AGL Wind Gust > 28.8089 m/s",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// 32.9244 * 1000 = 32924.4, rounded down to 32924, the highest gust limit.
constexpr RecipeField f_qmd_probability_wind_gust_10m_agl_gt_32p9244ms{
    Sel{C::WindGust, V::height_above_ground(10), above(32924)}, 10u,
    "qmd_probability_wind_gust_10m_agl_gt_32p9244ms", "NBM QMD Probability 10m AGL Wind Gust > 32.9244 m/s",
    kIdx_qmd_wind_gust_10m_agl_mean, B::Surface, K::HeightAboveGround};
// 8.7456 * 1000 = 8745.6, rounded up to 8746, so the stored limit lies slightly above the one in
// the title.
constexpr RecipeField f_qmd_probability_wind_speed_10m_agl_gt_8p7456ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(8746)}, 10u,
    "qmd_probability_wind_speed_10m_agl_gt_8p7456ms", "NBM QMD Probability 10m AGL Wind Speed > 8.7456 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 11.3177 * 1000 = 11317.7, rounded up to 11318.
constexpr RecipeField f_qmd_probability_wind_speed_10m_agl_gt_11p3177ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(11318)}, 10u,
    "qmd_probability_wind_speed_10m_agl_gt_11p3177ms", "NBM QMD Probability 10m AGL Wind Speed > 11.3177 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 15.4333 * 1000 = 15433.3, rounded to 15433. REFS and HREF have 15400 here, so their fields are
// not interchangeable with this one.
constexpr RecipeField f_qmd_probability_wind_speed_10m_agl_gt_15p4333ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(15433)}, 10u,
    "qmd_probability_wind_speed_10m_agl_gt_15p4333ms", "NBM QMD Probability 10m AGL Wind Speed > 15.4333 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 17.4911 m/s is stored as 17491 as for gusts; the canonical field WindSpeed and the WIND pattern
// keep the two apart.
constexpr RecipeField f_qmd_probability_wind_speed_10m_agl_gt_17p4911ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(17491)}, 10u,
    "qmd_probability_wind_speed_10m_agl_gt_17p4911ms", "NBM QMD Probability 10m AGL Wind Speed > 17.4911 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 24.6933 m/s is stored as 24693, the highest of the five speed limits.
constexpr RecipeField f_qmd_probability_wind_speed_10m_agl_gt_24p6933ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(24693)}, 10u,
    "qmd_probability_wind_speed_10m_agl_gt_24p6933ms", "NBM QMD Probability 10m AGL Wind Speed > 24.6933 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Helicity limits are scaled like the others: 25 becomes 25000. Selector, pattern and bundle match
// the plain updraft helicity field, with the threshold added as the product.
constexpr RecipeField f_refs_probability_updraft_helicity_2to5km_gt_25{
    Sel{C::UpdraftHelicity, V::height_layer(2000, 5000), above(25000)}, std::nullopt,
    "refs_probability_updraft_helicity_2to5km_gt_25", "REFS Probability 2-5 km Updraft Helicity > 25",
    kIdx_updraft_helicity, B::Native, K::HeightAboveGroundLayer};
// 75 becomes 75000. The slug shortens the quantity to "uh", while the key spells it out.
constexpr RecipeField f_refs_probability_updraft_helicity_2to5km_gt_75{
    Sel{C::UpdraftHelicity, V::height_layer(2000, 5000), above(75000)}, std::nullopt,
    "refs_probability_updraft_helicity_2to5km_gt_75", "REFS Probability 2-5 km Updraft Helicity > 75",
    kIdx_updraft_helicity, B::Native, K::HeightAboveGroundLayer};
// 150 becomes 150000, the highest of the three limits that REFS and HREF share.
constexpr RecipeField f_refs_probability_updraft_helicity_2to5km_gt_150{
    Sel{C::UpdraftHelicity, V::height_layer(2000, 5000), above(150000)}, std::nullopt,
    "refs_probability_updraft_helicity_2to5km_gt_150", "REFS Probability 2-5 km Updraft Helicity > 150",
    kIdx_updraft_helicity, B::Native, K::HeightAboveGroundLayer};
// The only REFS temperature probability; its selector equals the QMD and HREF ones for 273.15 K,
// so the key has to tell them apart.
constexpr RecipeField f_refs_probability_temperature_2m_agl_lt_273p15k{
    Sel{C::Temperature, V::height_above_ground(2), below(273150)}, 2u,
    "refs_probability_temperature_2m_agl_lt_273p15k", "REFS Probability 2m AGL Temperature < 273.15 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// 291.48 K has two decimals and still becomes six digits, 291480.
constexpr RecipeField f_refs_probability_dewpoint_2m_agl_gt_291p48k{
    Sel{C::Dewpoint, V::height_above_ground(2), above(291480)}, 2u,
    "refs_probability_dewpoint_2m_agl_gt_291p48k", "REFS Probability 2m AGL Dewpoint > 291.48 K",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// 294.26 K becomes 294260, the second and last REFS dewpoint limit.
constexpr RecipeField f_refs_probability_dewpoint_2m_agl_gt_294p26k{
    Sel{C::Dewpoint, V::height_above_ground(2), above(294260)}, 2u,
    "refs_probability_dewpoint_2m_agl_gt_294p26k", "REFS Probability 2m AGL Dewpoint > 294.26 K",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// 25 mm becomes 25000. The slug says "pwat" where the key spells out precipitable_water.
constexpr RecipeField f_refs_probability_precipitable_water_gt_25mm{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), above(25000)}, std::nullopt,
    "refs_probability_precipitable_water_gt_25mm", "REFS Probability Precipitable Water > 25 mm",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// 37.5 mm becomes 37500; key and slug write the half as "37p5".
constexpr RecipeField f_refs_probability_precipitable_water_gt_37p5mm{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), above(37500)}, std::nullopt,
    "refs_probability_precipitable_water_gt_37p5mm", "REFS Probability Precipitable Water > 37.5 mm",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// 50 mm becomes 50000.
constexpr RecipeField f_refs_probability_precipitable_water_gt_50mm{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), above(50000)}, std::nullopt,
    "refs_probability_precipitable_water_gt_50mm", "REFS Probability Precipitable Water > 50 mm",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// First of twelve precipitation limits, which only REFS has: 1 mm becomes 1000. The accumulation
// interval is in neither key, title nor selector.
constexpr RecipeField f_refs_probability_total_qpf_gt_1mm{
    Sel{C::TotalPrecipitation, V::surface(), above(1000)}, std::nullopt,
    "refs_probability_total_qpf_gt_1mm", "REFS Probability Total QPF > 1 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 2 mm becomes 2000. The twelve fields share the APCP text, so the limit in the selector is what
// separates them.
constexpr RecipeField f_refs_probability_total_qpf_gt_2mm{
    Sel{C::TotalPrecipitation, V::surface(), above(2000)}, std::nullopt,
    "refs_probability_total_qpf_gt_2mm", "REFS Probability Total QPF > 2 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 5 mm becomes 5000.
constexpr RecipeField f_refs_probability_total_qpf_gt_5mm{
    Sel{C::TotalPrecipitation, V::surface(), above(5000)}, std::nullopt,
    "refs_probability_total_qpf_gt_5mm", "REFS Probability Total QPF > 5 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 10 mm becomes 10000.
constexpr RecipeField f_refs_probability_total_qpf_gt_10mm{
    Sel{C::TotalPrecipitation, V::surface(), above(10000)}, std::nullopt,
    "refs_probability_total_qpf_gt_10mm", "REFS Probability Total QPF > 10 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 12.7 mm becomes 12700, which is half an inch (25.4 / 2).
constexpr RecipeField f_refs_probability_total_qpf_gt_12p7mm{
    Sel{C::TotalPrecipitation, V::surface(), above(12700)}, std::nullopt,
    "refs_probability_total_qpf_gt_12p7mm", "REFS Probability Total QPF > 12.7 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 25 mm becomes 25000. It stands beside the next limit of 25.4 mm; they are two thresholds and not
// one rounded twice.
constexpr RecipeField f_refs_probability_total_qpf_gt_25mm{
    Sel{C::TotalPrecipitation, V::surface(), above(25000)}, std::nullopt,
    "refs_probability_total_qpf_gt_25mm", "REFS Probability Total QPF > 25 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 25.4 mm becomes 25400, exactly one inch and 400 thousandths above the field before it.
constexpr RecipeField f_refs_probability_total_qpf_gt_25p4mm{
    Sel{C::TotalPrecipitation, V::surface(), above(25400)}, std::nullopt,
    "refs_probability_total_qpf_gt_25p4mm", "REFS Probability Total QPF > 25.4 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 50 mm becomes 50000, again followed by a close neighbour in inches.
constexpr RecipeField f_refs_probability_total_qpf_gt_50mm{
    Sel{C::TotalPrecipitation, V::surface(), above(50000)}, std::nullopt,
    "refs_probability_total_qpf_gt_50mm", "REFS Probability Total QPF > 50 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 50.8 mm becomes 50800, two inches.
constexpr RecipeField f_refs_probability_total_qpf_gt_50p8mm{
    Sel{C::TotalPrecipitation, V::surface(), above(50800)}, std::nullopt,
    "refs_probability_total_qpf_gt_50p8mm", "REFS Probability Total QPF > 50.8 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 76.2 mm becomes 76200, three inches.
constexpr RecipeField f_refs_probability_total_qpf_gt_76p2mm{
    Sel{C::TotalPrecipitation, V::surface(), above(76200)}, std::nullopt,
    "refs_probability_total_qpf_gt_76p2mm", "REFS Probability Total QPF > 76.2 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 100 mm becomes 100000.
constexpr RecipeField f_refs_probability_total_qpf_gt_100mm{
    Sel{C::TotalPrecipitation, V::surface(), above(100000)}, std::nullopt,
    "refs_probability_total_qpf_gt_100mm", "REFS Probability Total QPF > 100 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// 127 mm becomes 127000, five inches and the highest precipitation limit.
constexpr RecipeField f_refs_probability_total_qpf_gt_127mm{
    Sel{C::TotalPrecipitation, V::surface(), above(127000)}, std::nullopt,
    "refs_probability_total_qpf_gt_127mm", "REFS Probability Total QPF > 127 mm",
    kIdx_total_qpf, B::Surface, K::Surface};
// Visibility limits use below(), since poor visibility means small values. 1600 m becomes 1600000,
// in thousandths of a metre.
constexpr RecipeField f_refs_probability_visibility_surface_lt_1600m{
    Sel{C::Visibility, V::surface(), below(1600000)}, std::nullopt,
    "refs_probability_visibility_surface_lt_1600m", "REFS Probability Visibility < 1600 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 3200 m becomes 3200000, twice the limit before it.
constexpr RecipeField f_refs_probability_visibility_surface_lt_3200m{
    Sel{C::Visibility, V::surface(), below(3200000)}, std::nullopt,
    "refs_probability_visibility_surface_lt_3200m", "REFS Probability Visibility < 3200 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 8049 m becomes 8049000. This third limit is where REFS and HREF part: HREF has 6400 m instead.
constexpr RecipeField f_refs_probability_visibility_surface_lt_8049m{
    Sel{C::Visibility, V::surface(), below(8049000)}, std::nullopt,
    "refs_probability_visibility_surface_lt_8049m", "REFS Probability Visibility < 8049 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 15.4 m/s becomes 15400; one decimal in the title leaves two zeros at the end.
constexpr RecipeField f_refs_probability_wind_speed_10m_agl_gt_15p4ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(15400)}, 10u,
    "refs_probability_wind_speed_10m_agl_gt_15p4ms", "REFS Probability 10m AGL Wind Speed > 15.4 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 20.6 m/s becomes 20600.
constexpr RecipeField f_refs_probability_wind_speed_10m_agl_gt_20p6ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(20600)}, 10u,
    "refs_probability_wind_speed_10m_agl_gt_20p6ms", "REFS Probability 10m AGL Wind Speed > 20.6 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 25.72 m/s becomes 25720. SREF has 25.78 m/s, so the two must not be merged as the same limit.
constexpr RecipeField f_refs_probability_wind_speed_10m_agl_gt_25p72ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(25720)}, 10u,
    "refs_probability_wind_speed_10m_agl_gt_25p72ms", "REFS Probability 10m AGL Wind Speed > 25.72 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Start of the HREF probabilities. This one has the selector of the REFS field for 25, with its
// own key and title.
constexpr RecipeField f_href_probability_updraft_helicity_2to5km_gt_25{
    Sel{C::UpdraftHelicity, V::height_layer(2000, 5000), above(25000)}, std::nullopt,
    "href_probability_updraft_helicity_2to5km_gt_25", "HREF Probability 2-5 km Updraft Helicity > 25",
    kIdx_updraft_helicity, B::Native, K::HeightAboveGroundLayer};
// Same limit as the REFS field, 75000; the HREF recipe reports its own key.
constexpr RecipeField f_href_probability_updraft_helicity_2to5km_gt_75{
    Sel{C::UpdraftHelicity, V::height_layer(2000, 5000), above(75000)}, std::nullopt,
    "href_probability_updraft_helicity_2to5km_gt_75", "HREF Probability 2-5 km Updraft Helicity > 75",
    kIdx_updraft_helicity, B::Native, K::HeightAboveGroundLayer};
// Same limit as the REFS field, 150000.
constexpr RecipeField f_href_probability_updraft_helicity_2to5km_gt_150{
    Sel{C::UpdraftHelicity, V::height_layer(2000, 5000), above(150000)}, std::nullopt,
    "href_probability_updraft_helicity_2to5km_gt_150", "HREF Probability 2-5 km Updraft Helicity > 150",
    kIdx_updraft_helicity, B::Native, K::HeightAboveGroundLayer};
// 273.15 K as 273150, the only HREF temperature limit.
constexpr RecipeField f_href_probability_temperature_2m_agl_lt_273p15k{
    Sel{C::Temperature, V::height_above_ground(2), below(273150)}, 2u,
    "href_probability_temperature_2m_agl_lt_273p15k", "HREF Probability 2m AGL Temperature < 273.15 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// 291.48 K as 291480, matching REFS and not the 291483 of QMD.
constexpr RecipeField f_href_probability_dewpoint_2m_agl_gt_291p48k{
    Sel{C::Dewpoint, V::height_above_ground(2), above(291480)}, 2u,
    "href_probability_dewpoint_2m_agl_gt_291p48k", "HREF Probability 2m AGL Dewpoint > 291.48 K",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// 294.26 K as 294260, matching REFS and not the 294261 of QMD.
constexpr RecipeField f_href_probability_dewpoint_2m_agl_gt_294p26k{
    Sel{C::Dewpoint, V::height_above_ground(2), above(294260)}, 2u,
    "href_probability_dewpoint_2m_agl_gt_294p26k", "HREF Probability 2m AGL Dewpoint > 294.26 K",
    kIdx_dewpoint_2m_agl, B::Surface, K::HeightAboveGround};
// 25 mm as 25000. After the three precipitable water limits HREF goes straight to visibility,
// having no precipitation probabilities here.
constexpr RecipeField f_href_probability_precipitable_water_gt_25mm{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), above(25000)}, std::nullopt,
    "href_probability_precipitable_water_gt_25mm", "HREF Probability Precipitable Water > 25 mm",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// 37.5 mm as 37500, as in REFS.
constexpr RecipeField f_href_probability_precipitable_water_gt_37p5mm{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), above(37500)}, std::nullopt,
    "href_probability_precipitable_water_gt_37p5mm", "HREF Probability Precipitable Water > 37.5 mm",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// 50 mm as 50000, as in REFS.
constexpr RecipeField f_href_probability_precipitable_water_gt_50mm{
    Sel{C::PrecipitableWater, V::entire_atmosphere(), above(50000)}, std::nullopt,
    "href_probability_precipitable_water_gt_50mm", "HREF Probability Precipitable Water > 50 mm",
    kIdx_precipitable_water, B::Surface, K::EntireAtmosphere};
// 1600 m as 1600000 with below(). SREF has 1609 m, which is a separate threshold.
constexpr RecipeField f_href_probability_visibility_surface_lt_1600m{
    Sel{C::Visibility, V::surface(), below(1600000)}, std::nullopt,
    "href_probability_visibility_surface_lt_1600m", "HREF Probability Visibility < 1600 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 3200 m as 3200000; the near neighbour in SREF is 3218 m.
constexpr RecipeField f_href_probability_visibility_surface_lt_3200m{
    Sel{C::Visibility, V::surface(), below(3200000)}, std::nullopt,
    "href_probability_visibility_surface_lt_3200m", "HREF Probability Visibility < 3200 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 6400 m as 6400000, four times the first HREF limit and without a counterpart in REFS or SREF.
constexpr RecipeField f_href_probability_visibility_surface_lt_6400m{
    Sel{C::Visibility, V::surface(), below(6400000)}, std::nullopt,
    "href_probability_visibility_surface_lt_6400m", "HREF Probability Visibility < 6400 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 15.4 m/s as 15400; the three HREF speed limits are those of REFS.
constexpr RecipeField f_href_probability_wind_speed_10m_agl_gt_15p4ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(15400)}, 10u,
    "href_probability_wind_speed_10m_agl_gt_15p4ms", "HREF Probability 10m AGL Wind Speed > 15.4 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 20.6 m/s as 20600.
constexpr RecipeField f_href_probability_wind_speed_10m_agl_gt_20p6ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(20600)}, 10u,
    "href_probability_wind_speed_10m_agl_gt_20p6ms", "HREF Probability 10m AGL Wind Speed > 20.6 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 25.72 m/s as 25720, the last of the HREF fields.
constexpr RecipeField f_href_probability_wind_speed_10m_agl_gt_25p72ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(25720)}, 10u,
    "href_probability_wind_speed_10m_agl_gt_25p72ms", "HREF Probability 10m AGL Wind Speed > 25.72 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// Start of the SREF probabilities. The limit is 273 K exactly, 273000, and not the 273150 of the
// other ensembles; raising it to 273.15 would ask for a different threshold.
constexpr RecipeField f_sref_probability_temperature_2m_agl_lt_273k{
    Sel{C::Temperature, V::height_above_ground(2), below(273000)}, 2u,
    "sref_probability_temperature_2m_agl_lt_273k", "SREF Probability 2m AGL Temperature < 273 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// 298.8 K becomes 298800. Among REFS, HREF and SREF this is the only upper temperature limit.
constexpr RecipeField f_sref_probability_temperature_2m_agl_gt_298p8k{
    Sel{C::Temperature, V::height_above_ground(2), above(298800)}, 2u,
    "sref_probability_temperature_2m_agl_gt_298p8k", "SREF Probability 2m AGL Temperature > 298.8 K",
    kIdx_temperature_2m_agl, B::Surface, K::HeightAboveGround};
// The only probability on a pressure level, hence the Pressure bundle, the Isobaric kind and the
// level value 850. The limit is 273 K as at 2 m.
constexpr RecipeField f_sref_probability_temperature_850mb_lt_273k{
    Sel{C::Temperature, V::isobaric_hpa(850), below(273000)}, 850u,
    "sref_probability_temperature_850mb_lt_273k", "SREF Probability 850mb Temperature < 273 K",
    kIdx_temperature_850mb, B::Pressure, K::Isobaric};
// 1609 m becomes 1609000. It comes before 402 and 804 m both here and in the table, so the SREF
// visibility rows are not in order of size.
constexpr RecipeField f_sref_probability_visibility_surface_lt_1609m{
    Sel{C::Visibility, V::surface(), below(1609000)}, std::nullopt,
    "sref_probability_visibility_surface_lt_1609m", "SREF Probability Visibility < 1609 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 402 m becomes 402000, the smallest visibility limit of all.
constexpr RecipeField f_sref_probability_visibility_surface_lt_402m{
    Sel{C::Visibility, V::surface(), below(402000)}, std::nullopt,
    "sref_probability_visibility_surface_lt_402m", "SREF Probability Visibility < 402 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 804 m becomes 804000, twice the 402 m before it.
constexpr RecipeField f_sref_probability_visibility_surface_lt_804m{
    Sel{C::Visibility, V::surface(), below(804000)}, std::nullopt,
    "sref_probability_visibility_surface_lt_804m", "SREF Probability Visibility < 804 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 3218 m becomes 3218000, which is 2 * 1609 m.
constexpr RecipeField f_sref_probability_visibility_surface_lt_3218m{
    Sel{C::Visibility, V::surface(), below(3218000)}, std::nullopt,
    "sref_probability_visibility_surface_lt_3218m", "SREF Probability Visibility < 3218 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 4827 m becomes 4827000, which is 3 * 1609 m.
constexpr RecipeField f_sref_probability_visibility_surface_lt_4827m{
    Sel{C::Visibility, V::surface(), below(4827000)}, std::nullopt,
    "sref_probability_visibility_surface_lt_4827m", "SREF Probability Visibility < 4827 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 8046 m becomes 8046000. REFS has 8049 m, so the last digit is not a slip to be evened out.
constexpr RecipeField f_sref_probability_visibility_surface_lt_8046m{
    Sel{C::Visibility, V::surface(), below(8046000)}, std::nullopt,
    "sref_probability_visibility_surface_lt_8046m", "SREF Probability Visibility < 8046 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 9654 m becomes 9654000, which is 6 * 1609 m and the largest visibility limit.
constexpr RecipeField f_sref_probability_visibility_surface_lt_9654m{
    Sel{C::Visibility, V::surface(), below(9654000)}, std::nullopt,
    "sref_probability_visibility_surface_lt_9654m", "SREF Probability Visibility < 9654 m",
    kIdx_visibility_surface, B::Surface, K::Surface};
// 12.89 m/s becomes 12890.
constexpr RecipeField f_sref_probability_wind_speed_10m_agl_gt_12p89ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(12890)}, 10u,
    "sref_probability_wind_speed_10m_agl_gt_12p89ms", "SREF Probability 10m AGL Wind Speed > 12.89 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 17.5 m/s becomes 17500, close to but not equal to the 17491 of QMD.
constexpr RecipeField f_sref_probability_wind_speed_10m_agl_gt_17p5ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(17500)}, 10u,
    "sref_probability_wind_speed_10m_agl_gt_17p5ms", "SREF Probability 10m AGL Wind Speed > 17.5 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};
// 25.78 m/s becomes 25780, the last field before the recipe rows that point at all of these.
constexpr RecipeField f_sref_probability_wind_speed_10m_agl_gt_25p78ms{
    Sel{C::WindSpeed, V::height_above_ground(10), above(25780)}, 10u,
    "sref_probability_wind_speed_10m_agl_gt_25p78ms", "SREF Probability 10m AGL Wind Speed > 25.78 m/s",
    kIdx_href_spread_wind_speed_10m_agl, B::Surface, K::HeightAboveGround};

}  // namespace

// Recipes: filled, contour, wind u, wind v; slug, title, style.
constexpr PlotRecipe kRecipes[kRecipeCount] = {
    {&f_height_200mb, &f_height_200mb, &f_u_200mb, &f_v_200mb,
     "200mb_height_winds",
     "200mb Height / Winds", St::Height},
    {&f_height_300mb, &f_height_300mb, &f_u_300mb, &f_v_300mb,
     "300mb_height_winds",
     "300mb Height / Winds", St::Height},
    {&f_height_250mb, &f_height_250mb, &f_u_250mb, &f_v_250mb,
     "250mb_height_winds",
     "250mb Height / Winds", St::Height},
    {&f_height_500mb, &f_height_500mb, &f_u_500mb, &f_v_500mb,
     "500mb_height_winds",
     "500mb Height / Winds", St::Height},
    {&f_gefs_mean_height_500mb, &f_gefs_mean_height_500mb, &f_gefs_mean_u_500mb, &f_gefs_mean_v_500mb,
     "gefs_avg_500mb_height_winds",
     "GEFS 500mb Height / Winds Mean", St::Height},
    {&f_gefs_spread_height_500mb_stddev, nullptr, nullptr, nullptr,
     "gefs_spr_500mb_height_stddev",
     "GEFS 500mb Height Spread", St::Height},
    {&f_height_700mb, &f_height_700mb, &f_u_700mb, &f_v_700mb,
     "700mb_height_winds",
     "700mb Height / Winds", St::Height},
    {&f_height_850mb, &f_height_850mb, &f_u_850mb, &f_v_850mb,
     "850mb_height_winds",
     "850mb Height / Winds", St::Height},
    {&f_temperature_200mb, &f_height_200mb, &f_u_200mb, &f_v_200mb,
     "200mb_temperature_height_winds",
     "200mb Temperature / Height / Winds", St::Temperature},
    {&f_temperature_300mb, &f_height_300mb, &f_u_300mb, &f_v_300mb,
     "300mb_temperature_height_winds",
     "300mb Temperature / Height / Winds", St::Temperature},
    {&f_temperature_250mb, &f_height_250mb, &f_u_250mb, &f_v_250mb,
     "250mb_temperature_height_winds",
     "250mb Temperature / Height / Winds", St::Temperature},
    {&f_temperature_500mb, &f_height_500mb, &f_u_500mb, &f_v_500mb,
     "500mb_temperature_height_winds",
     "500mb Temperature / Height / Winds", St::Temperature},
    {&f_gefs_mean_temperature_500mb, &f_gefs_mean_height_500mb, &f_gefs_mean_u_500mb, &f_gefs_mean_v_500mb,
     "gefs_avg_500mb_temperature_height_winds",
     "GEFS 500mb Temperature / Height / Winds Mean", St::Temperature},
    {&f_gefs_spread_temperature_500mb_stddev, nullptr, nullptr, nullptr,
     "gefs_spr_500mb_temperature_stddev",
     "GEFS 500mb Temperature Spread", St::Temperature},
    {&f_temperature_850mb, &f_height_850mb, &f_u_850mb, &f_v_850mb,
     "850mb_temperature_height_winds",
     "850mb Temperature / Height / Winds", St::Temperature},
    {&f_temperature_700mb, &f_height_700mb, &f_u_700mb, &f_v_700mb,
     "700mb_temperature_height_winds",
     "700mb Temperature / Height / Winds", St::Temperature},
    {&f_relative_humidity_2m_agl, nullptr, nullptr, nullptr,
     "2m_relative_humidity",
     "2m AGL Relative Humidity", St::RelativeHumidity},
    {&f_relative_humidity_2m_agl, &f_pressure_reduced_to_mean_sea_level, &f_u_10m_agl, &f_v_10m_agl,
     "2m_relative_humidity_10m_winds",
     "2m AGL Relative Humidity / 10m Winds", St::RelativeHumidity},
    {&f_temperature_2m_agl, nullptr, nullptr, nullptr,
     "2m_temperature",
     "2m AGL Temperature", St::Temperature},
    {&f_qmd_temperature_2m_agl_mean, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_temperature_mean",
     "NBM QMD 2m AGL Temperature Mean", St::Temperature},
    {&f_qmd_temperature_2m_agl_stddev, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_temperature_stddev",
     "NBM QMD 2m AGL Temperature Std Dev", St::Temperature},
    {&f_qmd_temperature_2m_agl_p05, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_temperature_p05",
     "NBM QMD 2m AGL Temperature P05", St::Temperature},
    {&f_qmd_temperature_2m_agl_p10, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_temperature_p10",
     "NBM QMD 2m AGL Temperature P10", St::Temperature},
    {&f_qmd_temperature_2m_agl_p25, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_temperature_p25",
     "NBM QMD 2m AGL Temperature P25", St::Temperature},
    {&f_qmd_temperature_2m_agl_p50, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_temperature_p50",
     "NBM QMD 2m AGL Temperature P50", St::Temperature},
    {&f_qmd_temperature_2m_agl_p75, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_temperature_p75",
     "NBM QMD 2m AGL Temperature P75", St::Temperature},
    {&f_qmd_temperature_2m_agl_p90, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_temperature_p90",
     "NBM QMD 2m AGL Temperature P90", St::Temperature},
    {&f_qmd_temperature_2m_agl_p95, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_temperature_p95",
     "NBM QMD 2m AGL Temperature P95", St::Temperature},
    {&f_qmd_probability_temperature_2m_agl_lt_270p928k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_temperature_below_270p928k",
     "NBM QMD Probability 2m AGL Temperature < 270.928 K", St::Probability},
    {&f_qmd_probability_temperature_2m_agl_lt_273p15k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_temperature_below_273p15k",
     "NBM QMD Probability 2m AGL Temperature < 273.15 K", St::Probability},
    {&f_qmd_probability_temperature_2m_agl_gt_299p817k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_temperature_above_299p817k",
     "NBM QMD Probability 2m AGL Temperature > 299.817 K", St::Probability},
    {&f_qmd_probability_temperature_2m_agl_gt_305p372k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_temperature_above_305p372k",
     "NBM QMD Probability 2m AGL Temperature > 305.372 K", St::Probability},
    {&f_qmd_probability_temperature_2m_agl_gt_310p928k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_temperature_above_310p928k",
     "NBM QMD Probability 2m AGL Temperature > 310.928 K", St::Probability},
    {&f_qmd_probability_temperature_2m_agl_gt_316p483k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_temperature_above_316p483k",
     "NBM QMD Probability 2m AGL Temperature > 316.483 K", St::Probability},
    {&f_qmd_dewpoint_2m_agl_mean, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_dewpoint_mean",
     "NBM QMD 2m AGL Dewpoint Mean", St::Dewpoint},
    {&f_qmd_dewpoint_2m_agl_stddev, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_dewpoint_stddev",
     "NBM QMD 2m AGL Dewpoint Std Dev", St::Dewpoint},
    {&f_qmd_dewpoint_2m_agl_p05, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_dewpoint_p05",
     "NBM QMD 2m AGL Dewpoint P05", St::Dewpoint},
    {&f_qmd_dewpoint_2m_agl_p10, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_dewpoint_p10",
     "NBM QMD 2m AGL Dewpoint P10", St::Dewpoint},
    {&f_qmd_dewpoint_2m_agl_p25, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_dewpoint_p25",
     "NBM QMD 2m AGL Dewpoint P25", St::Dewpoint},
    {&f_qmd_dewpoint_2m_agl_p50, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_dewpoint_p50",
     "NBM QMD 2m AGL Dewpoint P50", St::Dewpoint},
    {&f_qmd_dewpoint_2m_agl_p75, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_dewpoint_p75",
     "NBM QMD 2m AGL Dewpoint P75", St::Dewpoint},
    {&f_qmd_dewpoint_2m_agl_p90, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_dewpoint_p90",
     "NBM QMD 2m AGL Dewpoint P90", St::Dewpoint},
    {&f_qmd_dewpoint_2m_agl_p95, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_dewpoint_p95",
     "NBM QMD 2m AGL Dewpoint P95", St::Dewpoint},
    {&f_qmd_probability_dewpoint_2m_agl_lt_273p15k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_dewpoint_below_273p15k",
     "NBM QMD Probability 2m AGL Dewpoint < 273.15 K", St::Probability},
    {&f_qmd_probability_dewpoint_2m_agl_gt_288p706k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_dewpoint_above_288p706k",
     "NBM QMD Probability 2m AGL Dewpoint > 288.706 K", St::Probability},
    {&f_qmd_probability_dewpoint_2m_agl_gt_291p483k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_dewpoint_above_291p483k",
     "NBM QMD Probability 2m AGL Dewpoint > 291.483 K", St::Probability},
    {&f_qmd_probability_dewpoint_2m_agl_gt_294p261k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_dewpoint_above_294p261k",
     "NBM QMD Probability 2m AGL Dewpoint > 294.261 K", St::Probability},
    {&f_qmd_probability_dewpoint_2m_agl_gt_297p039k, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_2m_dewpoint_above_297p039k",
     "NBM QMD Probability 2m AGL Dewpoint > 297.039 K", St::Probability},
    {&f_qmd_relative_humidity_2m_agl_p05, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_relative_humidity_p05",
     "NBM QMD 2m AGL Relative Humidity P05", St::RelativeHumidity},
    {&f_qmd_relative_humidity_2m_agl_p10, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_relative_humidity_p10",
     "NBM QMD 2m AGL Relative Humidity P10", St::RelativeHumidity},
    {&f_qmd_relative_humidity_2m_agl_p25, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_relative_humidity_p25",
     "NBM QMD 2m AGL Relative Humidity P25", St::RelativeHumidity},
    {&f_qmd_relative_humidity_2m_agl_p50, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_relative_humidity_p50",
     "NBM QMD 2m AGL Relative Humidity P50", St::RelativeHumidity},
    {&f_qmd_relative_humidity_2m_agl_p75, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_relative_humidity_p75",
     "NBM QMD 2m AGL Relative Humidity P75", St::RelativeHumidity},
    {&f_qmd_relative_humidity_2m_agl_p90, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_relative_humidity_p90",
     "NBM QMD 2m AGL Relative Humidity P90", St::RelativeHumidity},
    {&f_qmd_relative_humidity_2m_agl_p95, nullptr, nullptr, nullptr,
     "nbm_qmd_2m_relative_humidity_p95",
     "NBM QMD 2m AGL Relative Humidity P95", St::RelativeHumidity},
    {&f_qmd_wind_gust_10m_agl_mean, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_gust_mean",
     "NBM QMD 10m AGL Wind Gust Mean", St::WindGust},
    {&f_qmd_wind_gust_10m_agl_stddev, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_gust_stddev",
     "NBM QMD 10m AGL Wind Gust Std Dev", St::WindGust},
    {&f_qmd_probability_wind_gust_10m_agl_gt_17p4911ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_gust_above_17p4911ms",
     "NBM QMD Probability 10m AGL Wind Gust > 17.4911 m/s", St::Probability},
    {&f_qmd_probability_wind_gust_10m_agl_gt_21p0922ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_gust_above_21p0922ms",
     "NBM QMD Probability 10m AGL Wind Gust > 21.0922 m/s", St::Probability},
    {&f_qmd_wind_gust_10m_agl_p05, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_gust_p05",
     "NBM QMD 10m AGL Wind Gust P05", St::WindGust},
    {&f_qmd_wind_gust_10m_agl_p10, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_gust_p10",
     "NBM QMD 10m AGL Wind Gust P10", St::WindGust},
    {&f_qmd_wind_gust_10m_agl_p25, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_gust_p25",
     "NBM QMD 10m AGL Wind Gust P25", St::WindGust},
    {&f_qmd_wind_gust_10m_agl_p50, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_gust_p50",
     "NBM QMD 10m AGL Wind Gust P50", St::WindGust},
    {&f_qmd_wind_gust_10m_agl_p75, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_gust_p75",
     "NBM QMD 10m AGL Wind Gust P75", St::WindGust},
    {&f_qmd_wind_gust_10m_agl_p90, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_gust_p90",
     "NBM QMD 10m AGL Wind Gust P90", St::WindGust},
    {&f_qmd_wind_gust_10m_agl_p95, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_gust_p95",
     "NBM QMD 10m AGL Wind Gust P95", St::WindGust},
    {&f_qmd_probability_wind_gust_10m_agl_gt_24p6933ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_gust_above_24p6933ms",
     "NBM QMD Probability 10m AGL Wind Gust > 24.6933 m/s", St::Probability},
    {&f_qmd_probability_wind_gust_10m_agl_gt_28p8089ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_gust_above_28p8089ms",
     "NBM QMD Probability 10m AGL Wind Gust > 28.8089 m/s", St::Probability},
    {&f_qmd_probability_wind_gust_10m_agl_gt_32p9244ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_gust_above_32p9244ms",
     "NBM QMD Probability 10m AGL Wind Gust > 32.9244 m/s", St::Probability},
    {&f_qmd_wind_speed_10m_agl_mean, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_speed_mean",
     "NBM QMD 10m AGL Wind Speed Mean", St::Winds},
    {&f_qmd_wind_speed_10m_agl_stddev, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_speed_stddev",
     "NBM QMD 10m AGL Wind Speed Std Dev", St::Winds},
    {&f_qmd_probability_wind_speed_10m_agl_gt_8p7456ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_speed_above_8p7456ms",
     "NBM QMD Probability 10m AGL Wind Speed > 8.7456 m/s", St::Probability},
    {&f_qmd_probability_wind_speed_10m_agl_gt_11p3177ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_speed_above_11p3177ms",
     "NBM QMD Probability 10m AGL Wind Speed > 11.3177 m/s", St::Probability},
    {&f_qmd_wind_speed_10m_agl_p05, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_speed_p05",
     "NBM QMD 10m AGL Wind Speed P05", St::Winds},
    {&f_qmd_wind_speed_10m_agl_p10, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_speed_p10",
     "NBM QMD 10m AGL Wind Speed P10", St::Winds},
    {&f_qmd_wind_speed_10m_agl_p25, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_speed_p25",
     "NBM QMD 10m AGL Wind Speed P25", St::Winds},
    {&f_qmd_wind_speed_10m_agl_p50, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_speed_p50",
     "NBM QMD 10m AGL Wind Speed P50", St::Winds},
    {&f_qmd_wind_speed_10m_agl_p75, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_speed_p75",
     "NBM QMD 10m AGL Wind Speed P75", St::Winds},
    {&f_qmd_wind_speed_10m_agl_p90, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_speed_p90",
     "NBM QMD 10m AGL Wind Speed P90", St::Winds},
    {&f_qmd_wind_speed_10m_agl_p95, nullptr, nullptr, nullptr,
     "nbm_qmd_10m_wind_speed_p95",
     "NBM QMD 10m AGL Wind Speed P95", St::Winds},
    {&f_qmd_probability_wind_speed_10m_agl_gt_15p4333ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_speed_above_15p4333ms",
     "NBM QMD Probability 10m AGL Wind Speed > 15.4333 m/s", St::Probability},
    {&f_qmd_probability_wind_speed_10m_agl_gt_17p4911ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_speed_above_17p4911ms",
     "NBM QMD Probability 10m AGL Wind Speed > 17.4911 m/s", St::Probability},
    {&f_qmd_probability_wind_speed_10m_agl_gt_24p6933ms, nullptr, nullptr, nullptr,
     "nbm_qmd_prob_10m_wind_speed_above_24p6933ms",
     "NBM QMD Probability 10m AGL Wind Speed > 24.6933 m/s", St::Probability},
    {&f_aigefs_spread_temperature_2m_agl_stddev, nullptr, nullptr, nullptr,
     "aigefs_spr_2m_temperature_stddev",
     "AI-GEFS 2m AGL Temperature Spread", St::Temperature},
    {&f_aigefs_spread_height_500mb_stddev, nullptr, nullptr, nullptr,
     "aigefs_spr_500mb_height_stddev",
     "AI-GEFS 500mb Height Spread", St::Height},
    {&f_aigefs_spread_temperature_500mb_stddev, nullptr, nullptr, nullptr,
     "aigefs_spr_500mb_temperature_stddev",
     "AI-GEFS 500mb Temperature Spread", St::Temperature},
    {&f_aigefs_spread_pressure_reduced_to_mean_sea_level_stddev, nullptr, nullptr, nullptr,
     "aigefs_spr_mslp_stddev",
     "AI-GEFS MSLP Spread", St::Pressure},
    {&f_aigefs_spread_6h_qpf_stddev, nullptr, nullptr, nullptr,
     "aigefs_spr_6h_qpf_stddev",
     "AI-GEFS 6h QPF Spread", St::Qpf},
    {&f_hgefs_spread_temperature_2m_agl_stddev, nullptr, nullptr, nullptr,
     "hgefs_spr_2m_temperature_stddev",
     "HGEFS 2m AGL Temperature Spread", St::Temperature},
    {&f_hgefs_spread_height_500mb_stddev, nullptr, nullptr, nullptr,
     "hgefs_spr_500mb_height_stddev",
     "HGEFS 500mb Height Spread", St::Height},
    {&f_hgefs_spread_temperature_500mb_stddev, nullptr, nullptr, nullptr,
     "hgefs_spr_500mb_temperature_stddev",
     "HGEFS 500mb Temperature Spread", St::Temperature},
    {&f_hgefs_spread_pressure_reduced_to_mean_sea_level_stddev, nullptr, nullptr, nullptr,
     "hgefs_spr_mslp_stddev",
     "HGEFS MSLP Spread", St::Pressure},
    {&f_hgefs_spread_6h_qpf_stddev, nullptr, nullptr, nullptr,
     "hgefs_spr_6h_qpf_stddev",
     "HGEFS 6h QPF Spread", St::Qpf},
    {&f_href_spread_temperature_2m_agl, nullptr, nullptr, nullptr,
     "href_sprd_2m_temperature",
     "HREF 2m AGL Temperature Spread", St::Temperature},
    {&f_href_spread_dewpoint_2m_agl, nullptr, nullptr, nullptr,
     "href_sprd_2m_dewpoint",
     "HREF 2m AGL Dewpoint Spread", St::Dewpoint},
    {&f_href_spread_wind_speed_10m_agl, nullptr, nullptr, nullptr,
     "href_sprd_10m_wind_speed",
     "HREF 10m AGL Wind Speed Spread", St::Winds},
    {&f_href_spread_pressure_reduced_to_mean_sea_level, nullptr, nullptr, nullptr,
     "href_sprd_mslp",
     "HREF MSLP Spread", St::Pressure},
    {&f_href_spread_precipitable_water, nullptr, nullptr, nullptr,
     "href_sprd_precipitable_water",
     "HREF Precipitable Water Spread", St::PrecipitableWater},
    {&f_href_spread_height_500mb, nullptr, nullptr, nullptr,
     "href_sprd_500mb_height",
     "HREF 500mb Height Spread", St::Height},
    {&f_href_spread_temperature_500mb, nullptr, nullptr, nullptr,
     "href_sprd_500mb_temperature",
     "HREF 500mb Temperature Spread", St::Temperature},
    {&f_href_mean_temperature_2m_agl, nullptr, nullptr, nullptr,
     "href_mean_2m_temperature",
     "HREF 2m AGL Temperature Mean", St::Temperature},
    {&f_href_mean_dewpoint_2m_agl, nullptr, nullptr, nullptr,
     "href_mean_2m_dewpoint",
     "HREF 2m AGL Dewpoint Mean", St::Dewpoint},
    {&f_href_mean_wind_speed_10m_agl, nullptr, nullptr, nullptr,
     "href_mean_10m_wind_speed",
     "HREF 10m AGL Wind Speed Mean", St::Winds},
    {&f_href_mean_pressure_reduced_to_mean_sea_level, nullptr, nullptr, nullptr,
     "href_mean_mslp",
     "HREF MSLP Mean", St::Pressure},
    {&f_href_mean_precipitable_water, nullptr, nullptr, nullptr,
     "href_mean_precipitable_water",
     "HREF Precipitable Water Mean", St::PrecipitableWater},
    {&f_href_mean_visibility_surface, nullptr, nullptr, nullptr,
     "href_mean_visibility",
     "HREF Visibility Mean", St::Visibility},
    {&f_href_mean_total_cloud_cover, nullptr, nullptr, nullptr,
     "href_mean_cloud_cover",
     "HREF Total Cloud Cover Mean", St::CloudCover},
    {&f_href_mean_height_500mb, nullptr, nullptr, nullptr,
     "href_mean_500mb_height",
     "HREF 500mb Height Mean", St::Height},
    {&f_href_mean_temperature_500mb, nullptr, nullptr, nullptr,
     "href_mean_500mb_temperature",
     "HREF 500mb Temperature Mean", St::Temperature},
    {&f_refs_spread_temperature_2m_agl, nullptr, nullptr, nullptr,
     "refs_sprd_2m_temperature",
     "REFS 2m AGL Temperature Spread", St::Temperature},
    {&f_refs_spread_dewpoint_2m_agl, nullptr, nullptr, nullptr,
     "refs_sprd_2m_dewpoint",
     "REFS 2m AGL Dewpoint Spread", St::Dewpoint},
    {&f_refs_spread_wind_speed_10m_agl, nullptr, nullptr, nullptr,
     "refs_sprd_10m_wind_speed",
     "REFS 10m AGL Wind Speed Spread", St::Winds},
    {&f_refs_spread_pressure_reduced_to_mean_sea_level, nullptr, nullptr, nullptr,
     "refs_sprd_mslp",
     "REFS MSLP Spread", St::Pressure},
    {&f_refs_spread_precipitable_water, nullptr, nullptr, nullptr,
     "refs_sprd_precipitable_water",
     "REFS Precipitable Water Spread", St::PrecipitableWater},
    {&f_refs_spread_visibility_surface, nullptr, nullptr, nullptr,
     "refs_sprd_visibility",
     "REFS Visibility Spread", St::Visibility},
    {&f_refs_spread_total_cloud_cover, nullptr, nullptr, nullptr,
     "refs_sprd_cloud_cover",
     "REFS Total Cloud Cover Spread", St::CloudCover},
    {&f_refs_spread_height_500mb, nullptr, nullptr, nullptr,
     "refs_sprd_500mb_height",
     "REFS 500mb Height Spread", St::Height},
    {&f_refs_spread_temperature_500mb, nullptr, nullptr, nullptr,
     "refs_sprd_500mb_temperature",
     "REFS 500mb Temperature Spread", St::Temperature},
    {&f_refs_probability_updraft_helicity_2to5km_gt_25, nullptr, nullptr, nullptr,
     "refs_prob_uh_2to5km_above_25",
     "REFS Probability 2-5 km Updraft Helicity > 25", St::Probability},
    {&f_refs_probability_updraft_helicity_2to5km_gt_75, nullptr, nullptr, nullptr,
     "refs_prob_uh_2to5km_above_75",
     "REFS Probability 2-5 km Updraft Helicity > 75", St::Probability},
    {&f_refs_probability_updraft_helicity_2to5km_gt_150, nullptr, nullptr, nullptr,
     "refs_prob_uh_2to5km_above_150",
     "REFS Probability 2-5 km Updraft Helicity > 150", St::Probability},
    {&f_refs_probability_temperature_2m_agl_lt_273p15k, nullptr, nullptr, nullptr,
     "refs_prob_2m_temperature_below_273p15k",
     "REFS Probability 2m AGL Temperature < 273.15 K", St::Probability},
    {&f_refs_probability_dewpoint_2m_agl_gt_291p48k, nullptr, nullptr, nullptr,
     "refs_prob_2m_dewpoint_above_291p48k",
     "REFS Probability 2m AGL Dewpoint > 291.48 K", St::Probability},
    {&f_refs_probability_dewpoint_2m_agl_gt_294p26k, nullptr, nullptr, nullptr,
     "refs_prob_2m_dewpoint_above_294p26k",
     "REFS Probability 2m AGL Dewpoint > 294.26 K", St::Probability},
    {&f_refs_probability_precipitable_water_gt_25mm, nullptr, nullptr, nullptr,
     "refs_prob_pwat_above_25mm",
     "REFS Probability Precipitable Water > 25 mm", St::Probability},
    {&f_refs_probability_precipitable_water_gt_37p5mm, nullptr, nullptr, nullptr,
     "refs_prob_pwat_above_37p5mm",
     "REFS Probability Precipitable Water > 37.5 mm", St::Probability},
    {&f_refs_probability_precipitable_water_gt_50mm, nullptr, nullptr, nullptr,
     "refs_prob_pwat_above_50mm",
     "REFS Probability Precipitable Water > 50 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_1mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_1mm",
     "REFS Probability Total QPF > 1 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_2mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_2mm",
     "REFS Probability Total QPF > 2 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_5mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_5mm",
     "REFS Probability Total QPF > 5 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_10mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_10mm",
     "REFS Probability Total QPF > 10 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_12p7mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_12p7mm",
     "REFS Probability Total QPF > 12.7 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_25mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_25mm",
     "REFS Probability Total QPF > 25 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_25p4mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_25p4mm",
     "REFS Probability Total QPF > 25.4 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_50mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_50mm",
     "REFS Probability Total QPF > 50 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_50p8mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_50p8mm",
     "REFS Probability Total QPF > 50.8 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_76p2mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_76p2mm",
     "REFS Probability Total QPF > 76.2 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_100mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_100mm",
     "REFS Probability Total QPF > 100 mm", St::Probability},
    {&f_refs_probability_total_qpf_gt_127mm, nullptr, nullptr, nullptr,
     "refs_prob_qpf_above_127mm",
     "REFS Probability Total QPF > 127 mm", St::Probability},
    {&f_refs_probability_visibility_surface_lt_1600m, nullptr, nullptr, nullptr,
     "refs_prob_visibility_below_1600m",
     "REFS Probability Visibility < 1600 m", St::Probability},
    {&f_refs_probability_visibility_surface_lt_3200m, nullptr, nullptr, nullptr,
     "refs_prob_visibility_below_3200m",
     "REFS Probability Visibility < 3200 m", St::Probability},
    {&f_refs_probability_visibility_surface_lt_8049m, nullptr, nullptr, nullptr,
     "refs_prob_visibility_below_8049m",
     "REFS Probability Visibility < 8049 m", St::Probability},
    {&f_refs_probability_wind_speed_10m_agl_gt_15p4ms, nullptr, nullptr, nullptr,
     "refs_prob_10m_wind_speed_above_15p4ms",
     "REFS Probability 10m AGL Wind Speed > 15.4 m/s", St::Probability},
    {&f_refs_probability_wind_speed_10m_agl_gt_20p6ms, nullptr, nullptr, nullptr,
     "refs_prob_10m_wind_speed_above_20p6ms",
     "REFS Probability 10m AGL Wind Speed > 20.6 m/s", St::Probability},
    {&f_refs_probability_wind_speed_10m_agl_gt_25p72ms, nullptr, nullptr, nullptr,
     "refs_prob_10m_wind_speed_above_25p72ms",
     "REFS Probability 10m AGL Wind Speed > 25.72 m/s", St::Probability},
    {&f_href_probability_updraft_helicity_2to5km_gt_25, nullptr, nullptr, nullptr,
     "href_prob_uh_2to5km_above_25",
     "HREF Probability 2-5 km Updraft Helicity > 25", St::Probability},
    {&f_href_probability_updraft_helicity_2to5km_gt_75, nullptr, nullptr, nullptr,
     "href_prob_uh_2to5km_above_75",
     "HREF Probability 2-5 km Updraft Helicity > 75", St::Probability},
    {&f_href_probability_updraft_helicity_2to5km_gt_150, nullptr, nullptr, nullptr,
     "href_prob_uh_2to5km_above_150",
     "HREF Probability 2-5 km Updraft Helicity > 150", St::Probability},
    {&f_href_probability_temperature_2m_agl_lt_273p15k, nullptr, nullptr, nullptr,
     "href_prob_2m_temperature_below_273p15k",
     "HREF Probability 2m AGL Temperature < 273.15 K", St::Probability},
    {&f_href_probability_dewpoint_2m_agl_gt_291p48k, nullptr, nullptr, nullptr,
     "href_prob_2m_dewpoint_above_291p48k",
     "HREF Probability 2m AGL Dewpoint > 291.48 K", St::Probability},
    {&f_href_probability_dewpoint_2m_agl_gt_294p26k, nullptr, nullptr, nullptr,
     "href_prob_2m_dewpoint_above_294p26k",
     "HREF Probability 2m AGL Dewpoint > 294.26 K", St::Probability},
    {&f_href_probability_precipitable_water_gt_25mm, nullptr, nullptr, nullptr,
     "href_prob_pwat_above_25mm",
     "HREF Probability Precipitable Water > 25 mm", St::Probability},
    {&f_href_probability_precipitable_water_gt_37p5mm, nullptr, nullptr, nullptr,
     "href_prob_pwat_above_37p5mm",
     "HREF Probability Precipitable Water > 37.5 mm", St::Probability},
    {&f_href_probability_precipitable_water_gt_50mm, nullptr, nullptr, nullptr,
     "href_prob_pwat_above_50mm",
     "HREF Probability Precipitable Water > 50 mm", St::Probability},
    {&f_href_probability_visibility_surface_lt_1600m, nullptr, nullptr, nullptr,
     "href_prob_visibility_below_1600m",
     "HREF Probability Visibility < 1600 m", St::Probability},
    {&f_href_probability_visibility_surface_lt_3200m, nullptr, nullptr, nullptr,
     "href_prob_visibility_below_3200m",
     "HREF Probability Visibility < 3200 m", St::Probability},
    {&f_href_probability_visibility_surface_lt_6400m, nullptr, nullptr, nullptr,
     "href_prob_visibility_below_6400m",
     "HREF Probability Visibility < 6400 m", St::Probability},
    {&f_href_probability_wind_speed_10m_agl_gt_15p4ms, nullptr, nullptr, nullptr,
     "href_prob_10m_wind_speed_above_15p4ms",
     "HREF Probability 10m AGL Wind Speed > 15.4 m/s", St::Probability},
    {&f_href_probability_wind_speed_10m_agl_gt_20p6ms, nullptr, nullptr, nullptr,
     "href_prob_10m_wind_speed_above_20p6ms",
     "HREF Probability 10m AGL Wind Speed > 20.6 m/s", St::Probability},
    {&f_href_probability_wind_speed_10m_agl_gt_25p72ms, nullptr, nullptr, nullptr,
     "href_prob_10m_wind_speed_above_25p72ms",
     "HREF Probability 10m AGL Wind Speed > 25.72 m/s", St::Probability},
    {&f_sref_probability_temperature_2m_agl_lt_273k, nullptr, nullptr, nullptr,
     "sref_prob_2m_temperature_below_273k",
     "SREF Probability 2m AGL Temperature < 273 K", St::Probability},
    {&f_sref_probability_temperature_2m_agl_gt_298p8k, nullptr, nullptr, nullptr,
     "sref_prob_2m_temperature_above_298p8k",
     "SREF Probability 2m AGL Temperature > 298.8 K", St::Probability},
    {&f_sref_probability_temperature_850mb_lt_273k, nullptr, nullptr, nullptr,
     "sref_prob_850mb_temperature_below_273k",
     "SREF Probability 850mb Temperature < 273 K", St::Probability},
    {&f_sref_probability_visibility_surface_lt_1609m, nullptr, nullptr, nullptr,
     "sref_prob_visibility_below_1609m",
     "SREF Probability Visibility < 1609 m", St::Probability},
    {&f_sref_probability_visibility_surface_lt_402m, nullptr, nullptr, nullptr,
     "sref_prob_visibility_below_402m",
     "SREF Probability Visibility < 402 m", St::Probability},
    {&f_sref_probability_visibility_surface_lt_804m, nullptr, nullptr, nullptr,
     "sref_prob_visibility_below_804m",
     "SREF Probability Visibility < 804 m", St::Probability},
    {&f_sref_probability_visibility_surface_lt_3218m, nullptr, nullptr, nullptr,
     "sref_prob_visibility_below_3218m",
     "SREF Probability Visibility < 3218 m", St::Probability},
    {&f_sref_probability_visibility_surface_lt_4827m, nullptr, nullptr, nullptr,
     "sref_prob_visibility_below_4827m",
     "SREF Probability Visibility < 4827 m", St::Probability},
    {&f_sref_probability_visibility_surface_lt_8046m, nullptr, nullptr, nullptr,
     "sref_prob_visibility_below_8046m",
     "SREF Probability Visibility < 8046 m", St::Probability},
    {&f_sref_probability_visibility_surface_lt_9654m, nullptr, nullptr, nullptr,
     "sref_prob_visibility_below_9654m",
     "SREF Probability Visibility < 9654 m", St::Probability},
    {&f_sref_probability_wind_speed_10m_agl_gt_12p89ms, nullptr, nullptr, nullptr,
     "sref_prob_10m_wind_speed_above_12p89ms",
     "SREF Probability 10m AGL Wind Speed > 12.89 m/s", St::Probability},
    {&f_sref_probability_wind_speed_10m_agl_gt_17p5ms, nullptr, nullptr, nullptr,
     "sref_prob_10m_wind_speed_above_17p5ms",
     "SREF Probability 10m AGL Wind Speed > 17.5 m/s", St::Probability},
    {&f_sref_probability_wind_speed_10m_agl_gt_25p78ms, nullptr, nullptr, nullptr,
     "sref_prob_10m_wind_speed_above_25p78ms",
     "SREF Probability 10m AGL Wind Speed > 25.78 m/s", St::Probability},
    {&f_temperature_2m_agl, &f_pressure_reduced_to_mean_sea_level, &f_u_10m_agl, &f_v_10m_agl,
     "2m_temperature_10m_winds",
     "2m AGL Temperature / 10m Winds", St::Temperature},
    {&f_gefs_mean_temperature_2m_agl, &f_gefs_mean_pressure_reduced_to_mean_sea_level,
     &f_gefs_mean_u_10m_agl, &f_gefs_mean_v_10m_agl,
     "gefs_avg_2m_temperature_10m_winds",
     "GEFS 2m AGL Temperature / 10m Winds Mean", St::Temperature},
    {&f_gefs_spread_temperature_2m_agl_stddev, nullptr, nullptr, nullptr,
     "gefs_spr_2m_temperature_stddev",
     "GEFS 2m AGL Temperature Spread", St::Temperature},
    {&f_gefs_mean_relative_humidity_2m_agl, nullptr, nullptr, nullptr,
     "gefs_avg_2m_relative_humidity",
     "GEFS 2m AGL Relative Humidity Mean", St::RelativeHumidity},
    {&f_gefs_spread_relative_humidity_2m_agl_stddev, nullptr, nullptr, nullptr,
     "gefs_spr_2m_relative_humidity_stddev",
     "GEFS 2m AGL Relative Humidity Spread", St::RelativeHumidity},
    {&f_dewpoint_2m_agl, nullptr, nullptr, nullptr,
     "2m_dewpoint",
     "2m AGL Dewpoint", St::Dewpoint},
    {&f_dewpoint_2m_agl, &f_pressure_reduced_to_mean_sea_level, &f_u_10m_agl, &f_v_10m_agl,
     "2m_dewpoint_10m_winds",
     "2m AGL Dewpoint / 10m Winds", St::Dewpoint},
    {&f_pressure_reduced_to_mean_sea_level, &f_pressure_reduced_to_mean_sea_level, &f_u_10m_agl, &f_v_10m_agl,
     "mslp_10m_winds",
     "MSLP / 10m Winds", St::Winds},
    {&f_gefs_mean_pressure_reduced_to_mean_sea_level, &f_gefs_mean_pressure_reduced_to_mean_sea_level,
     &f_gefs_mean_u_10m_agl, &f_gefs_mean_v_10m_agl,
     "gefs_avg_mslp_10m_winds",
     "GEFS MSLP / 10m Winds Mean", St::Winds},
    {&f_gefs_spread_pressure_reduced_to_mean_sea_level_stddev, nullptr, nullptr, nullptr,
     "gefs_spr_mslp_stddev",
     "GEFS MSLP Spread", St::Pressure},
    {&f_wind_gust_10m_agl, nullptr, nullptr, nullptr,
     "10m_wind_gusts",
     "10m AGL Wind Gust", St::WindGust},
    {&f_precipitable_water, nullptr, nullptr, nullptr,
     "precipitable_water",
     "Precipitable Water", St::PrecipitableWater},
    {&f_gefs_mean_precipitable_water, nullptr, nullptr, nullptr,
     "gefs_avg_precipitable_water",
     "GEFS Precipitable Water Mean", St::PrecipitableWater},
    {&f_gefs_spread_precipitable_water_stddev, nullptr, nullptr, nullptr,
     "gefs_spr_precipitable_water_stddev",
     "GEFS Precipitable Water Spread", St::PrecipitableWater},
    {&f_total_cloud_cover, nullptr, nullptr, nullptr,
     "cloud_cover",
     "Total Cloud Cover", St::CloudCover},
    {&f_gefs_mean_total_cloud_cover, nullptr, nullptr, nullptr,
     "gefs_avg_cloud_cover",
     "GEFS Total Cloud Cover Mean", St::CloudCover},
    {&f_gefs_spread_total_cloud_cover_stddev, nullptr, nullptr, nullptr,
     "gefs_spr_cloud_cover_stddev",
     "GEFS Total Cloud Cover Spread", St::CloudCover},
    {&f_low_cloud_cover, nullptr, nullptr, nullptr,
     "low_cloud_cover",
     "Low Cloud Cover", St::CloudCover},
    {&f_middle_cloud_cover, nullptr, nullptr, nullptr,
     "middle_cloud_cover",
     "Middle Cloud Cover", St::CloudCover},
    {&f_high_cloud_cover, nullptr, nullptr, nullptr,
     "high_cloud_cover",
     "High Cloud Cover", St::CloudCover},
    {&f_cloud_cover_levels, nullptr, nullptr, nullptr,
     "cloud_cover_levels",
     "Cloud Cover, Levels", St::CloudCover},
    {&f_visibility_surface, nullptr, nullptr, nullptr,
     "visibility",
     "Visibility", St::Visibility},
    {&f_simulated_infrared_brightness_temperature, nullptr, nullptr, nullptr,
     "simulated_ir_satellite",
     "Simulated IR Satellite", St::Satellite},
    {&f_lightning_flash_density, nullptr, nullptr, nullptr,
     "lightning_flash_density",
     "Lightning Flash Density", St::Lightning},
    {&f_total_qpf, nullptr, nullptr, nullptr,
     "total_qpf",
     "Total QPF", St::Qpf},
    {&f_gefs_mean_6h_qpf, nullptr, nullptr, nullptr,
     "gefs_avg_6h_qpf",
     "GEFS 6h QPF Mean", St::Qpf},
    {&f_gefs_spread_6h_qpf_stddev, nullptr, nullptr, nullptr,
     "gefs_spr_6h_qpf_stddev",
     "GEFS 6h QPF Spread", St::Qpf},
    {&f_one_hour_qpf, nullptr, nullptr, nullptr,
     "1h_qpf",
     "1h QPF", St::Qpf},
    {&f_probability_of_precipitation, nullptr, nullptr, nullptr,
     "probability_of_precipitation",
     "Probability of Precipitation", St::RelativeHumidity},
    {&f_categorical_rain, nullptr, nullptr, nullptr,
     "categorical_rain",
     "Categorical Rain", St::Categorical},
    {&f_categorical_freezing_rain, nullptr, nullptr, nullptr,
     "categorical_freezing_rain",
     "Categorical Freezing Rain", St::Categorical},
    {&f_categorical_ice_pellets, nullptr, nullptr, nullptr,
     "categorical_ice_pellets",
     "Categorical Ice Pellets", St::Categorical},
    {&f_categorical_snow, nullptr, nullptr, nullptr,
     "categorical_snow",
     "Categorical Snow", St::Categorical},
    {&f_precipitation_type, nullptr, nullptr, nullptr,
     "precipitation_type",
     "Precipitation Type", St::Categorical},
    {&f_theta_e_2m_agl, nullptr, &f_u_10m_agl, &f_v_10m_agl,
     "2m_theta_e_10m_winds",
     "2m AGL Theta-e / 10m Winds", St::Temperature},
    {&f_heat_index_2m_agl, nullptr, nullptr, nullptr,
     "2m_heat_index",
     "2m AGL Heat Index", St::Temperature},
    {&f_wind_chill_2m_agl, nullptr, nullptr, nullptr,
     "2m_wind_chill",
     "2m AGL Wind Chill", St::Temperature},
    {&f_dewpoint_700mb, &f_height_700mb, &f_u_700mb, &f_v_700mb,
     "700mb_dewpoint_height_winds",
     "700mb Dewpoint / Height / Winds", St::Dewpoint},
    {&f_dewpoint_850mb, &f_height_850mb, &f_u_850mb, &f_v_850mb,
     "850mb_dewpoint_height_winds",
     "850mb Dewpoint / Height / Winds", St::Dewpoint},
    {&f_rh_200mb, &f_height_200mb, &f_u_200mb, &f_v_200mb,
     "200mb_rh_height_winds",
     "200mb RH / Height / Winds", St::RelativeHumidity},
    {&f_rh_300mb, &f_height_300mb, &f_u_300mb, &f_v_300mb,
     "300mb_rh_height_winds",
     "300mb RH / Height / Winds", St::RelativeHumidity},
    {&f_rh_500mb, &f_height_500mb, &f_u_500mb, &f_v_500mb,
     "500mb_rh_height_winds",
     "500mb RH / Height / Winds", St::RelativeHumidity},
    {&f_gefs_mean_rh_500mb, &f_gefs_mean_height_500mb, &f_gefs_mean_u_500mb, &f_gefs_mean_v_500mb,
     "gefs_avg_500mb_rh_height_winds",
     "GEFS 500mb RH / Height / Winds Mean", St::RelativeHumidity},
    {&f_gefs_spread_rh_500mb_stddev, nullptr, nullptr, nullptr,
     "gefs_spr_500mb_rh_stddev",
     "GEFS 500mb Relative Humidity Spread", St::RelativeHumidity},
    {&f_rh_700mb, &f_height_700mb, &f_u_700mb, &f_v_700mb,
     "700mb_rh_height_winds",
     "700mb RH / Height / Winds", St::RelativeHumidity},
    {&f_rh_850mb, &f_height_850mb, &f_u_850mb, &f_v_850mb,
     "850mb_rh_height_winds",
     "850mb RH / Height / Winds", St::RelativeHumidity},
    {&f_absolute_vorticity_200mb, &f_height_200mb, &f_u_200mb, &f_v_200mb,
     "200mb_absolute_vorticity_height_winds",
     "200mb Absolute Vorticity / Height / Winds", St::Vorticity},
    {&f_absolute_vorticity_300mb, &f_height_300mb, &f_u_300mb, &f_v_300mb,
     "300mb_absolute_vorticity_height_winds",
     "300mb Absolute Vorticity / Height / Winds", St::Vorticity},
    {&f_absolute_vorticity_500mb, &f_height_500mb, &f_u_500mb, &f_v_500mb,
     "500mb_absolute_vorticity_height_winds",
     "500mb Absolute Vorticity / Height / Winds", St::Vorticity},
    {&f_absolute_vorticity_700mb, &f_height_700mb, &f_u_700mb, &f_v_700mb,
     "700mb_absolute_vorticity_height_winds",
     "700mb Absolute Vorticity / Height / Winds", St::Vorticity},
    {&f_absolute_vorticity_850mb, &f_height_850mb, &f_u_850mb, &f_v_850mb,
     "850mb_absolute_vorticity_height_winds",
     "850mb Absolute Vorticity / Height / Winds", St::Vorticity},
    {&f_radar_reflectivity_1km_agl, nullptr, nullptr, nullptr,
     "1km_reflectivity",
     "1km AGL Reflectivity", St::RadarReflectivity},
    {&f_composite_reflectivity, nullptr, nullptr, nullptr,
     "composite_reflectivity",
     "Composite Reflectivity", St::Reflectivity},
    {&f_composite_reflectivity, &f_updraft_helicity, nullptr, nullptr,
     "composite_reflectivity_uh",
     "Composite Reflectivity / UH", St::Reflectivity},
    {&f_updraft_helicity, nullptr, nullptr, nullptr,
     "uh_2to5km",
     "Updraft Helicity 2-5 km", St::UpdraftHelicity},
    {&f_smoke_mass_density_8m_agl, nullptr, nullptr, nullptr,
     "smoke_pm25_native",
     "PM2.5 Smoke", St::Temperature},
    {&f_column_integrated_smoke, nullptr, nullptr, nullptr,
     "smoke_column",
     "Column-Integrated Smoke", St::Temperature},
};

// A view of the constant array, valid for the whole run of the program and owning nothing. Callers
// get the rows in search and listing order, so moving a row changes what they see. The array size
// is fixed by kRecipeCount: one row too many does not compile, while a missing row would leave an
// empty one with null pointers at the end, so count and rows must change together.
std::span<const PlotRecipe> recipes() { return kRecipes; }

// These accessors exist because the field constants are private to this source file. Each returns
// a reference to the same object that the recipe rows point at, so addresses can be compared and
// nothing is copied.
const RecipeField& low_cloud_cover() { return f_low_cloud_cover; }
// Same object as the fill of the middle_cloud_cover recipe.
const RecipeField& middle_cloud_cover() { return f_middle_cloud_cover; }
// Same object as the fill of the high_cloud_cover recipe; with the two above it completes the
// three layers that f_cloud_cover_levels itself does not list.
const RecipeField& high_cloud_cover() { return f_high_cloud_cover; }
// First of the four precipitation types, in the order in which kIdx_precipitation_type names them.
const RecipeField& categorical_rain() { return f_categorical_rain; }
// Its pattern list also accepts FRZR, which the combined precipitation type list does not contain.
const RecipeField& categorical_freezing_rain() { return f_categorical_freezing_rain; }
// Same object as the fill of the categorical_ice_pellets recipe.
const RecipeField& categorical_ice_pellets() { return f_categorical_ice_pellets; }
// Last of the four types; a further type would need a field, a pattern in the combined list and an
// accessor here.
const RecipeField& categorical_snow() { return f_categorical_snow; }

}  // namespace vorlant_models::recipe_table
