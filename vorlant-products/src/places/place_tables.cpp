/*
 * Holds the built-in cities in three tables, finds them by slug and supplies the label plan for a
 * named map domain. A slug search walks the tables from the primary one down, and the table that
 * holds the match gives the place its tier. The tier limits the ground a place claims when labels
 * are chosen, while row order feeds its ranking score. Plans pair a label limit with a spacing in
 * kilometres and an overlap limit, from the broad conus view down to a single city. The tables are
 * constant, so lookups share no changing state.
 */
#include "vorlant_products/places/place_tables.hpp"

#include <algorithm>
#include <span>

namespace vorlant_products::places {

// Positions to two decimals of a degree (about a kilometre).
const std::array<BuiltInPlace, 58> PRIMARY_PLACES = {{
    {"al_birmingham", "Birmingham, AL", -86.8, 33.52, 1.9},
    {"az_phoenix", "Phoenix, AZ", -112.07, 33.45, 1.9},
    {"ar_little_rock", "Little Rock, AR", -92.29, 34.75, 1.9},
    {"ca_los_angeles", "Los Angeles, CA", -118.24, 34.05, 1.9},
    {"ca_san_francisco_bay", "San Francisco Bay, CA", -122.27, 37.8, 1.9},
    {"ca_sacramento", "Sacramento, CA", -121.49, 38.58, 1.9},
    {"ca_san_diego", "San Diego, CA", -117.16, 32.72, 1.9},
    {"co_denver", "Denver, CO", -104.99, 39.74, 1.9},
    {"ct_hartford", "Hartford, CT", -72.67, 41.77, 1.9},
    {"de_wilmington", "Wilmington, DE", -75.55, 39.74, 1.9},
    {"dc_washington", "Washington, DC", -77.04, 38.91, 1.9},
    {"fl_miami", "Miami, FL", -80.19, 25.76, 1.9},
    {"fl_tampa", "Tampa, FL", -82.46, 27.95, 1.9},
    {"fl_orlando", "Orlando, FL", -81.38, 28.54, 1.9},
    {"ga_atlanta", "Atlanta, GA", -84.39, 33.75, 1.9},
    {"id_boise", "Boise, ID", -116.2, 43.62, 1.9},
    {"il_chicago", "Chicago, IL", -87.63, 41.88, 1.9},
    {"in_indianapolis", "Indianapolis, IN", -86.16, 39.77, 1.9},
    {"ia_des_moines", "Des Moines, IA", -93.62, 41.59, 1.9},
    {"ks_wichita", "Wichita, KS", -97.34, 37.69, 1.9},
    {"ky_louisville", "Louisville, KY", -85.76, 38.25, 1.9},
    {"la_new_orleans", "New Orleans, LA", -90.07, 29.95, 1.9},
    {"me_portland", "Portland, ME", -70.26, 43.66, 1.9},
    {"md_baltimore", "Baltimore, MD", -76.61, 39.29, 1.9},
    {"ma_boston", "Boston, MA", -71.06, 42.36, 1.9},
    {"mi_detroit", "Detroit, MI", -83.05, 42.33, 1.9},
    {"mn_minneapolis", "Minneapolis, MN", -93.27, 44.98, 1.9},
    {"ms_jackson", "Jackson, MS", -90.18, 32.3, 1.9},
    {"mo_st_louis", "St. Louis, MO", -90.2, 38.63, 1.9},
    {"mt_billings", "Billings, MT", -108.5, 45.78, 1.9},
    {"ne_omaha", "Omaha, NE", -95.94, 41.26, 1.9},
    {"nv_las_vegas", "Las Vegas, NV", -115.14, 36.17, 1.9},
    {"nv_reno", "Reno, NV", -119.81, 39.53, 1.9},
    {"nh_manchester", "Manchester, NH", -71.45, 42.99, 1.9},
    {"nj_newark", "Newark, NJ", -74.17, 40.74, 1.9},
    {"nm_albuquerque", "Albuquerque, NM", -106.65, 35.08, 1.9},
    {"ny_new_york_city", "New York City, NY", -74, 40.71, 1.9},
    {"nc_charlotte", "Charlotte, NC", -80.84, 35.23, 1.9},
    {"nd_fargo", "Fargo, ND", -96.79, 46.88, 1.9},
    {"oh_columbus", "Columbus, OH", -82.99, 39.96, 1.9},
    {"ok_oklahoma_city", "Oklahoma City, OK", -97.52, 35.47, 1.9},
    {"or_portland", "Portland, OR", -122.68, 45.52, 1.9},
    {"pa_philadelphia", "Philadelphia, PA", -75.17, 39.95, 1.9},
    {"ri_providence", "Providence, RI", -71.41, 41.82, 1.9},
    {"sc_charleston", "Charleston, SC", -79.93, 32.78, 1.9},
    {"sd_sioux_falls", "Sioux Falls, SD", -96.73, 43.55, 1.9},
    {"tn_nashville", "Nashville, TN", -86.78, 36.16, 1.9},
    {"tx_dallas_fort_worth", "Dallas-Fort Worth, TX", -97.04, 32.9, 1.9},
    {"tx_houston", "Houston, TX", -95.37, 29.76, 1.9},
    {"tx_austin", "Austin, TX", -97.74, 30.27, 1.9},
    {"tx_san_antonio", "San Antonio, TX", -98.49, 29.42, 1.9},
    {"ut_salt_lake_city", "Salt Lake City, UT", -111.89, 40.76, 1.9},
    {"vt_burlington", "Burlington, VT", -73.21, 44.48, 1.9},
    {"va_richmond", "Richmond, VA", -77.44, 37.54, 1.9},
    {"wa_seattle", "Seattle, WA", -122.33, 47.61, 1.9},
    {"wv_charleston", "Charleston, WV", -81.63, 38.35, 1.9},
    {"wi_milwaukee", "Milwaukee, WI", -87.91, 43.04, 1.9},
    {"wy_cheyenne", "Cheyenne, WY", -104.82, 41.14, 1.9},
}};

// These rows join the primary ones at MajorAndAux and Dense density. Selection ranks partly by
// position, so inserting a row lowers the priority of those after it. The state prefix keeps slugs
// apart where city names repeat, as in il_springfield, ma_springfield and mo_springfield. The
// count in the type must follow the rows: one row too many does not compile, while one too few
// leaves a blank entry at the end.
const std::array<BuiltInPlace, 138> SECONDARY_PLACES = {{
    {"al_huntsville", "Huntsville, AL", -86.59, 34.73, 1.9},
    {"al_mobile", "Mobile, AL", -88.04, 30.69, 1.9},
    {"al_montgomery", "Montgomery, AL", -86.3, 32.37, 1.9},
    {"ar_fayetteville", "Fayetteville, AR", -94.16, 36.06, 1.9},
    {"az_tucson", "Tucson, AZ", -110.97, 32.22, 1.9},
    {"ca_bakersfield", "Bakersfield, CA", -119.02, 35.37, 1.9},
    {"ca_fresno", "Fresno, CA", -119.79, 36.74, 1.9},
    {"ca_monterey", "Monterey, CA", -121.89, 36.6, 1.9},
    {"ca_palm_springs", "Palm Springs, CA", -116.55, 33.83, 1.9},
    {"ca_redding", "Redding, CA", -122.39, 40.58, 1.9},
    {"ca_san_jose", "San Jose, CA", -121.89, 37.34, 1.9},
    {"ca_san_luis_obispo", "San Luis Obispo, CA", -120.66, 35.28, 1.9},
    {"ca_santa_barbara", "Santa Barbara, CA", -119.7, 34.42, 1.9},
    {"ca_santa_rosa", "Santa Rosa, CA", -122.71, 38.44, 1.9},
    {"co_colorado_springs", "Colorado Springs, CO", -104.82, 38.83, 1.9},
    {"co_fort_collins", "Fort Collins, CO", -105.08, 40.59, 1.9},
    {"co_grand_junction", "Grand Junction, CO", -108.55, 39.06, 1.9},
    {"co_pueblo", "Pueblo, CO", -104.61, 38.25, 1.9},
    {"ct_new_haven", "New Haven, CT", -72.93, 41.31, 1.9},
    {"de_dover", "Dover, DE", -75.52, 39.16, 1.9},
    {"fl_fort_myers", "Fort Myers, FL", -81.87, 26.64, 1.9},
    {"fl_jacksonville", "Jacksonville, FL", -81.66, 30.33, 1.9},
    {"fl_pensacola", "Pensacola, FL", -87.22, 30.42, 1.9},
    {"fl_tallahassee", "Tallahassee, FL", -84.28, 30.44, 1.9},
    {"fl_west_palm_beach", "West Palm Beach, FL", -80.05, 26.71, 1.9},
    {"ga_augusta", "Augusta, GA", -81.97, 33.47, 1.9},
    {"ga_macon", "Macon, GA", -83.63, 32.84, 1.9},
    {"ga_savannah", "Savannah, GA", -81.1, 32.08, 1.9},
    {"ia_cedar_rapids", "Cedar Rapids, IA", -91.67, 41.98, 1.9},
    {"ia_davenport", "Davenport, IA", -90.58, 41.52, 1.9},
    {"ia_sioux_city", "Sioux City, IA", -96.4, 42.5, 1.9},
    {"id_coeur_dalene", "Coeur d'Alene, ID", -116.78, 47.68, 1.9},
    {"id_idaho_falls", "Idaho Falls, ID", -112.03, 43.49, 1.9},
    {"id_pocatello", "Pocatello, ID", -112.45, 42.87, 1.9},
    {"il_peoria", "Peoria, IL", -89.59, 40.69, 1.9},
    {"il_rockford", "Rockford, IL", -89.09, 42.27, 1.9},
    {"il_springfield", "Springfield, IL", -89.65, 39.78, 1.9},
    {"in_evansville", "Evansville, IN", -87.57, 37.97, 1.9},
    {"in_fort_wayne", "Fort Wayne, IN", -85.14, 41.08, 1.9},
    {"in_south_bend", "South Bend, IN", -86.25, 41.68, 1.9},
    {"ks_dodge_city", "Dodge City, KS", -100.02, 37.75, 1.9},
    {"ks_salina", "Salina, KS", -97.61, 38.84, 1.9},
    {"ks_topeka", "Topeka, KS", -95.68, 39.05, 1.9},
    {"ky_bowling_green", "Bowling Green, KY", -86.44, 36.97, 1.9},
    {"ky_lexington", "Lexington, KY", -84.5, 38.05, 1.9},
    {"ky_paducah", "Paducah, KY", -88.6, 37.08, 1.9},
    {"la_baton_rouge", "Baton Rouge, LA", -91.14, 30.45, 1.9},
    {"la_lafayette", "Lafayette, LA", -92.02, 30.22, 1.9},
    {"la_lake_charles", "Lake Charles, LA", -93.22, 30.23, 1.9},
    {"la_shreveport", "Shreveport, LA", -93.75, 32.53, 1.9},
    {"ma_springfield", "Springfield, MA", -72.59, 42.1, 1.9},
    {"ma_worcester", "Worcester, MA", -71.8, 42.26, 1.9},
    {"md_frederick", "Frederick, MD", -77.41, 39.41, 1.9},
    {"me_bangor", "Bangor, ME", -68.78, 44.8, 1.9},
    {"mi_grand_rapids", "Grand Rapids, MI", -85.67, 42.96, 1.9},
    {"mi_lansing", "Lansing, MI", -84.56, 42.73, 1.9},
    {"mi_traverse_city", "Traverse City, MI", -85.62, 44.76, 1.9},
    {"mn_duluth", "Duluth, MN", -92.1, 46.79, 1.9},
    {"mn_rochester", "Rochester, MN", -92.47, 44.01, 1.9},
    {"mn_st_cloud", "St. Cloud, MN", -94.16, 45.56, 1.9},
    {"mo_columbia", "Columbia, MO", -92.33, 38.95, 1.9},
    {"mo_kansas_city", "Kansas City, MO", -94.58, 39.1, 1.9},
    {"mo_springfield", "Springfield, MO", -93.29, 37.21, 1.9},
    {"ms_gulfport", "Gulfport, MS", -89.09, 30.37, 1.9},
    {"ms_hattiesburg", "Hattiesburg, MS", -89.29, 31.33, 1.9},
    {"ms_tupelo", "Tupelo, MS", -88.7, 34.26, 1.9},
    {"mt_bozeman", "Bozeman, MT", -111.04, 45.68, 1.9},
    {"mt_great_falls", "Great Falls, MT", -111.3, 47.5, 1.9},
    {"mt_missoula", "Missoula, MT", -113.99, 46.87, 1.9},
    {"nc_asheville", "Asheville, NC", -82.55, 35.6, 1.9},
    {"nc_greensboro", "Greensboro, NC", -79.79, 36.07, 1.9},
    {"nc_raleigh", "Raleigh, NC", -78.64, 35.78, 1.9},
    {"nc_wilmington", "Wilmington, NC", -77.94, 34.23, 1.9},
    {"nd_bismarck", "Bismarck, ND", -100.78, 46.81, 1.9},
    {"nd_grand_forks", "Grand Forks, ND", -97.03, 47.93, 1.9},
    {"ne_lincoln", "Lincoln, NE", -96.68, 40.81, 1.9},
    {"ne_north_platte", "North Platte, NE", -100.77, 41.14, 1.9},
    {"ne_scottsbluff", "Scottsbluff, NE", -103.67, 41.87, 1.9},
    {"nh_portsmouth", "Portsmouth, NH", -70.76, 43.07, 1.9},
    {"nj_atlantic_city", "Atlantic City, NJ", -74.42, 39.36, 1.9},
    {"nm_roswell", "Roswell, NM", -104.52, 33.39, 1.9},
    {"nm_santa_fe", "Santa Fe, NM", -105.94, 35.69, 1.9},
    {"nv_elko", "Elko, NV", -115.76, 40.83, 1.9},
    {"ny_albany", "Albany, NY", -73.75, 42.65, 1.9},
    {"ny_binghamton", "Binghamton, NY", -75.91, 42.1, 1.9},
    {"ny_buffalo", "Buffalo, NY", -78.88, 42.89, 1.9},
    {"ny_rochester", "Rochester, NY", -77.61, 43.16, 1.9},
    {"ny_syracuse", "Syracuse, NY", -76.15, 43.05, 1.9},
    {"oh_cincinnati", "Cincinnati, OH", -84.51, 39.1, 1.9},
    {"oh_cleveland", "Cleveland, OH", -81.69, 41.5, 1.9},
    {"oh_dayton", "Dayton, OH", -84.19, 39.76, 1.9},
    {"oh_toledo", "Toledo, OH", -83.55, 41.65, 1.9},
    {"ok_enid", "Enid, OK", -97.88, 36.4, 1.9},
    {"ok_lawton", "Lawton, OK", -98.4, 34.61, 1.9},
    {"ok_tulsa", "Tulsa, OK", -95.99, 36.15, 1.9},
    {"or_bend", "Bend, OR", -121.31, 44.06, 1.9},
    {"or_eugene", "Eugene, OR", -123.09, 44.05, 1.9},
    {"or_medford", "Medford, OR", -122.87, 42.33, 1.9},
    {"pa_erie", "Erie, PA", -80.09, 42.13, 1.9},
    {"pa_harrisburg", "Harrisburg, PA", -76.88, 40.27, 1.9},
    {"pa_pittsburgh", "Pittsburgh, PA", -79.99, 40.44, 1.9},
    {"pa_state_college", "State College, PA", -77.86, 40.79, 1.9},
    {"ri_newport", "Newport, RI", -71.31, 41.49, 1.9},
    {"sc_columbia", "Columbia, SC", -81.03, 34, 1.9},
    {"sc_greenville", "Greenville, SC", -82.4, 34.85, 1.9},
    {"sc_myrtle_beach", "Myrtle Beach, SC", -78.88, 33.69, 1.9},
    {"sd_pierre", "Pierre, SD", -100.35, 44.37, 1.9},
    {"sd_rapid_city", "Rapid City, SD", -103.23, 44.08, 1.9},
    {"tn_chattanooga", "Chattanooga, TN", -85.31, 35.05, 1.9},
    {"tn_knoxville", "Knoxville, TN", -83.92, 35.96, 1.9},
    {"tn_memphis", "Memphis, TN", -90.05, 35.15, 1.9},
    {"tx_abilene", "Abilene, TX", -99.74, 32.45, 1.9},
    {"tx_amarillo", "Amarillo, TX", -101.83, 35.22, 1.9},
    {"tx_beaumont", "Beaumont, TX", -94.13, 30.08, 1.9},
    {"tx_brownsville", "Brownsville, TX", -97.5, 25.9, 1.9},
    {"tx_corpus_christi", "Corpus Christi, TX", -97.4, 27.8, 1.9},
    {"tx_el_paso", "El Paso, TX", -106.49, 31.76, 1.9},
    {"tx_lubbock", "Lubbock, TX", -101.86, 33.58, 1.9},
    {"tx_midland", "Midland, TX", -102.08, 31.99, 1.9},
    {"tx_waco", "Waco, TX", -97.15, 31.55, 1.9},
    {"ut_moab", "Moab, UT", -109.55, 38.57, 1.9},
    {"ut_ogden", "Ogden, UT", -111.97, 41.22, 1.9},
    {"ut_st_george", "St. George, UT", -113.58, 37.1, 1.9},
    {"va_charlottesville", "Charlottesville, VA", -78.48, 38.03, 1.9},
    {"va_norfolk", "Norfolk, VA", -76.29, 36.85, 1.9},
    {"va_roanoke", "Roanoke, VA", -79.94, 37.27, 1.9},
    {"vt_montpelier", "Montpelier, VT", -72.58, 44.26, 1.9},
    {"wa_bellingham", "Bellingham, WA", -122.48, 48.75, 1.9},
    {"wa_olympia", "Olympia, WA", -122.9, 47.04, 1.9},
    {"wa_spokane", "Spokane, WA", -117.43, 47.66, 1.9},
    {"wa_yakima", "Yakima, WA", -120.51, 46.6, 1.9},
    {"wi_eau_claire", "Eau Claire, WI", -91.5, 44.81, 1.9},
    {"wi_green_bay", "Green Bay, WI", -88.02, 44.51, 1.9},
    {"wi_madison", "Madison, WI", -89.4, 43.07, 1.9},
    {"wv_huntington", "Huntington, WV", -82.45, 38.42, 1.9},
    {"wv_morgantown", "Morgantown, WV", -79.96, 39.63, 1.9},
    {"wy_casper", "Casper, WY", -106.31, 42.85, 1.9},
    {"wy_jackson", "Jackson, WY", -110.76, 43.48, 1.9},
}};

const std::array<BuiltInPlace, 50> TERTIARY_PLACES = {{
    {"al_dothan", "Dothan, AL", -85.39, 31.22, 1.9},
    {"ar_texarkana", "Texarkana, AR", -94.04, 33.43, 1.9},
    {"az_flagstaff", "Flagstaff, AZ", -111.65, 35.2, 1.9},
    {"az_yuma", "Yuma, AZ", -114.62, 32.69, 1.9},
    {"ca_arcata", "Arcata, CA", -124.09, 40.87, 1.9},
    {"ca_chico", "Chico, CA", -121.84, 39.73, 1.9},
    {"ca_eureka", "Eureka, CA", -124.16, 40.8, 1.9},
    {"ca_napa", "Napa, CA", -122.29, 38.3, 1.9},
    {"ca_oxnard", "Oxnard, CA", -119.18, 34.2, 1.9},
    {"ca_santa_cruz", "Santa Cruz, CA", -122.03, 36.97, 1.9},
    {"ca_truckee", "Truckee, CA", -120.18, 39.33, 1.9},
    {"ca_ukiah", "Ukiah, CA", -123.21, 39.15, 1.9},
    {"ca_ventura", "Ventura, CA", -119.29, 34.27, 1.9},
    {"co_durango", "Durango, CO", -107.88, 37.27, 1.9},
    {"co_steamboat_springs", "Steamboat Springs, CO", -106.83, 40.49, 1.9},
    {"fl_key_west", "Key West, FL", -81.78, 24.56, 1.9},
    {"fl_panama_city", "Panama City, FL", -85.66, 30.16, 1.9},
    {"ga_valdosta", "Valdosta, GA", -83.28, 30.83, 1.9},
    {"id_lewiston", "Lewiston, ID", -117.02, 46.42, 1.9},
    {"id_twin_falls", "Twin Falls, ID", -114.46, 42.56, 1.9},
    {"il_quincy", "Quincy, IL", -91.4, 39.94, 1.9},
    {"in_bloomington", "Bloomington, IN", -86.53, 39.17, 1.9},
    {"ks_hays", "Hays, KS", -99.33, 38.88, 1.9},
    {"ky_owensboro", "Owensboro, KY", -87.11, 37.77, 1.9},
    {"la_alexandria", "Alexandria, LA", -92.45, 31.31, 1.9},
    {"me_bar_harbor", "Bar Harbor, ME", -68.2, 44.39, 1.9},
    {"mi_marquette", "Marquette, MI", -87.4, 46.54, 1.9},
    {"mn_mankato", "Mankato, MN", -93.99, 44.16, 1.9},
    {"mo_joplin", "Joplin, MO", -94.51, 37.08, 1.9},
    {"mt_kalispell", "Kalispell, MT", -114.32, 48.2, 1.9},
    {"nc_boone", "Boone, NC", -81.67, 36.22, 1.9},
    {"nv_winnemucca", "Winnemucca, NV", -117.74, 40.97, 1.9},
    {"nm_farmington", "Farmington, NM", -108.22, 36.73, 1.9},
    {"ny_lake_placid", "Lake Placid, NY", -73.98, 44.28, 1.9},
    {"ny_watertown", "Watertown, NY", -75.91, 43.97, 1.9},
    {"oh_athens", "Athens, OH", -82.1, 39.33, 1.9},
    {"ok_bartlesville", "Bartlesville, OK", -95.98, 36.75, 1.9},
    {"or_astoria", "Astoria, OR", -123.83, 46.19, 1.9},
    {"or_klamath_falls", "Klamath Falls, OR", -121.78, 42.22, 1.9},
    {"pa_williamsport", "Williamsport, PA", -77, 41.24, 1.9},
    {"sc_beaufort", "Beaufort, SC", -80.67, 32.43, 1.9},
    {"sd_spearfish", "Spearfish, SD", -103.86, 44.49, 1.9},
    {"tn_cookeville", "Cookeville, TN", -85.5, 36.16, 1.9},
    {"tx_del_rio", "Del Rio, TX", -100.9, 29.36, 1.9},
    {"tx_harlingen", "Harlingen, TX", -97.7, 26.19, 1.9},
    {"ut_price", "Price, UT", -110.81, 39.6, 1.9},
    {"va_danville", "Danville, VA", -79.4, 36.59, 1.9},
    {"wa_walla_walla", "Walla Walla, WA", -118.34, 46.07, 1.9},
    {"wi_rhinelander", "Rhinelander, WI", -89.41, 45.64, 1.9},
    {"wy_laramie", "Laramie, WY", -105.59, 41.31, 1.9},
}};
namespace {

// Pairs a table with its tier so that one loop can search all three. The span only borrows the
// rows, which have static storage and so last as long as the program.
struct Table {
    std::span<const BuiltInPlace> rows;
    // place_footprint leaves tier 0 uncapped and gives tiers 1 and 2 their own smaller half spans.
    std::uint8_t tier;
};

// The order matters: find_row stops at its first hit, so a slug listed in two tables would take
// the lower tier. A further table needs a larger array size here and its own case in
// place_footprint, whose default leaves the span uncapped.
constexpr std::array<Table, 3> tables() {
    return {Table{PRIMARY_PLACES, 0}, Table{SECONDARY_PLACES, 1}, Table{TERTIARY_PLACES, 2}};
}

// Linear search over at most 246 rows. The pointer refers to a row in a static table, so the
// caller must not free it; null means that no table has the slug. A caller that needs the row
// alone passes a null tier.
const BuiltInPlace* find_row(std::string_view slug, std::uint8_t* tier) noexcept {
    // The array from tables() lives until the loop ends. The result points at the static rows
    // behind the span, not into that temporary, so it stays valid after the return.
    for (const Table& t : tables()) {
        // The match is exact, so case and the state prefix count: "al_birmingham" finds a row,
        // "birmingham" does not.
        const auto it = std::find_if(t.rows.begin(), t.rows.end(), [&](const BuiltInPlace& p) { return p.slug == slug; });
        if (it != t.rows.end()) {
            // Written on a hit only, so the caller's starting value survives a failed search.
            if (tier != nullptr) *tier = t.tier;
            return &*it;
        }
    }
    return nullptr;
}

// Regional plans share an overlap limit of 0.35 and name no focus, so no place is forced to the
// front. Because the kind is not Metro, selection also accepts a place whose centre lies outside
// the domain, as long as its footprint reaches in.
PlaceLabelPlan regional(std::size_t max_labels, double spacing_km) {
    return {max_labels, spacing_km, 0.35, std::nullopt, PlaceLabelPlanKind::Regional};
}

}  // namespace

// An unknown slug gives 0, the same as a primary place, so 0 does not prove that a place exists:
// az_tucson gives 1, az_yuma gives 2, and both az_phoenix and a slug in no table give 0. Use
// is_primary_place or find_built_in_place to tell those apart.
std::uint8_t place_tier(std::string_view slug) noexcept {
    std::uint8_t tier = 0;
    return find_row(slug, &tier) != nullptr ? tier : 0;
}

// Reads the first table alone, so secondary and tertiary places give false. Moving a row out of
// PRIMARY_PLACES therefore also takes away that city's metro plan in place_label_plan_for_domain.
bool is_primary_place(std::string_view slug) noexcept {
    return std::any_of(PRIMARY_PLACES.begin(), PRIMARY_PLACES.end(), [&](const BuiltInPlace& p) { return p.slug == slug; });
}

// Searches all three tables and returns a copy of the row, so changing the result leaves the table
// as it was. An empty result means the slug is in none of them.
std::optional<BuiltInPlace> find_built_in_place(std::string_view slug) noexcept {
    const BuiltInPlace* row = find_row(slug, nullptr);
    return row != nullptr ? std::optional<BuiltInPlace>(*row) : std::nullopt;
}

// Fixed domain names are tried before city slugs, so a name used for both would get the fixed
// plan. The numbers are those for Major density; selection scales them for the denser settings.
// Callers must handle an empty result, which means that the domain has no plan.
std::optional<PlaceLabelPlan> place_label_plan_for_domain(std::string_view slug) {
    // The widest spacing and the strictest overlap limit of these plans: two kept places share at
    // most a fifth of the smaller footprint. Dense density turns it into 64 labels, 162 km and
    // 0.6.
    if (slug == "conus") return PlaceLabelPlan{16, 360.0, 0.2, std::nullopt, PlaceLabelPlanKind::Conus};
    // Spacing and overlap must both pass, and for primary places overlap is often the stricter
    // test. Their footprints are about 564 km wide, so two on the same latitude 230 km apart clear
    // the 220 km spacing but share (564 - 230) / 564 = 0.59, above 0.35, and the lower-ranked one
    // is dropped.
    for (std::string_view s : {"midwest", "oklahoma", "southeast", "northeast", "great_lakes", "southern_plains",
                               "pacific_northwest", "rockies_high_plains"}) {
        if (slug == s) return regional(8, 220.0);
    }
    // The three California names share one plan, with one label fewer than the regions above but a
    // closer spacing. It grows to 14 labels at 105 km with the auxiliary tier, and to 28 at 67.5
    // km when dense.
    for (std::string_view s : {"california", "california_square", "california_southwest"}) {
        if (slug == s) return regional(7, 150.0);
    }
    // Needs its own line because reno_square is not a city slug. The primary city nv_reno falls
    // through to the metro plan below and becomes its own focus.
    if (slug == "reno_square") return regional(4, 110.0);
    // The domain slug doubles as the focus, so the city that names the map leads its labels when
    // selection finds it among the candidates and inside the bounds. Metro also makes selection
    // demand that a place's centre lies inside. The loose limit of 0.8 lets close neighbours share
    // a small map: two primary places on the same latitude need about 113 km between them, a fifth
    // of their 564 km width.
    if (is_primary_place(slug)) return PlaceLabelPlan{4, 55.0, 0.8, std::string(slug), PlaceLabelPlanKind::Metro};
    // Secondary and tertiary slugs end here too: find_built_in_place knows az_tucson, but as a
    // domain it has no plan.
    return std::nullopt;
}

}  // namespace vorlant_products::places
