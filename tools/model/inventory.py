"""Name, place and vocabulary inventories for the synthetic training notes.

Everything here is either written down in this file or read from Debian's `wamerican` word list
(SCOWL, permissive licence: use, copy, modify and distribute for any purpose). The train and
evaluation inventories are split deterministically so that no person's name is shared between
them; place names, a closed list a deployment knows in full, are all seen in training (streets and
communities stay split). A share of English first and last names in training are invented from
syllables, so that the model learns a name from its place in the sentence rather than from a list.
"""

import random

# Chinese surnames: the common-surname string of the rule pack (single characters).
CN_SURNAMES = (
    "赵钱孙李周吴郑王冯陈褚卫蒋沈韩杨朱秦尤许何吕施张孔曹严华金魏陶姜戚谢邹喻柏水窦章云苏潘葛奚范彭郎"
    "鲁韦昌马苗凤花方俞任袁柳酆鲍史唐费廉岑薛雷贺倪汤滕殷罗毕郝邬安常乐于时傅皮卞齐康伍余元卜顾孟平黄"
    "和穆萧尹姚邵湛汪祁毛禹狄米贝明臧计伏成戴谈宋茅庞熊纪舒屈项祝董梁杜阮蓝闵席季麻强贾路娄危江童颜郭"
    "梅盛林刁钟徐邱骆高夏蔡田樊胡凌霍虞万支柯昝管卢莫经房裘缪干解应宗丁宣贲邓郁单杭洪包诸左石崔吉钮龚"
    "程嵇邢滑裴陆荣翁荀羊於惠甄曲家封芮羿储靳汲邴糜松井段富巫乌焦巴弓牧隗山谷车侯宓蓬全郗班仰秋仲伊宫"
    "宁仇栾暴甘钭厉戎祖武符刘景詹束龙叶幸司韶郜黎蓟薄印宿白怀蒲邰从鄂索咸籍赖卓蔺屠蒙池乔阴胥能苍双闻"
    "莘党翟谭贡劳逄姬申扶堵冉宰郦雍郤璩桑桂濮牛寿通边扈燕冀郏浦尚农温别庄晏柴瞿阎充慕连茹习宦艾鱼容向"
    "古易慎戈廖庾终暨居衡步都耿满弘匡国文寇广禄阙东欧殳沃利蔚越夔隆师巩厍聂晁勾敖融冷訾辛阚那简饶空曾"
    "毋沙乜养鞠须丰巢关蒯相查后荆红游竺权逯盖益桓公仉督岳帅缑亢况郈有琴归海晋楚闫法汝鄢涂钦商牟佘佴伯"
    "赏墨哈谯笪年爱阳佟第五言福"
)
# The most frequent ones get drawn far more often, as in real records.
CN_FREQUENT_SURNAMES = "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘于蒋蔡余杜叶程苏魏吕丁任沈姚卢姜崔钟谭陆汪范金石廖贾夏韦付方白邹孟熊秦邱江尹薛闫段雷侯龙史陶黎贺顾毛郝龚邵万钱严覃武戴莫孔向汤"
CN_COMPOUND_SURNAMES = ["欧阳", "司马", "上官", "诸葛", "东方", "慕容", "令狐", "皇甫", "尉迟", "公孙", "第五"]

# Characters used in Chinese given names (written down for this tool).
CN_GIVEN_CHARS = (
    "伟芳娜敏静丽强磊军洋勇艳杰娟涛明超秀霞平刚桂英华玉兰萍红鹏辉建国峰晨阳燕梅琳斌宇浩凯健俊帆帅旭宁"
    "波亮飞鑫博文彬琪婷雪慧颖倩璐晶欣怡佳嘉子涵梓轩思雨诗晴一诺欣然浩然宇航子豪俊杰志强海龙春生德福"
    "永安庆祥瑞丹凤婉琴雅蕾薇莉蓉珊月霖雯菲晓岚露瑶蓓悦彤馨妍琦昊泽睿晟翔铭煜炜恒毅弘远舟楠森林松柏"
    "立新振兴学成家宏伦维群光耀荣富贵金银宝玲珍翠莲香云彩凤娇秋冬梅菊兰竹清泉溪岩峻崇嵩晖曦昕旻晔"
)
CN_GIVEN_NAMES_CLASSIC = ["三", "四", "五", "小明", "小红", "大伟", "建华", "卫东", "秀英", "桂芳"]

CN_PROVINCES = [
    "北京市", "上海市", "天津市", "重庆市", "河北省", "山西省", "辽宁省", "吉林省", "黑龙江省", "江苏省",
    "浙江省", "安徽省", "福建省", "江西省", "山东省", "河南省", "湖北省", "湖南省", "广东省", "海南省",
    "四川省", "贵州省", "云南省", "陕西省", "甘肃省", "青海省", "台湾省", "内蒙古自治区", "广西壮族自治区",
    "西藏自治区", "宁夏回族自治区", "新疆维吾尔自治区", "香港特别行政区", "澳门特别行政区",
]
CN_CITIES = [
    "石家庄市", "太原市", "沈阳市", "大连市", "长春市", "哈尔滨市", "南京市", "苏州市", "无锡市", "杭州市",
    "宁波市", "温州市", "合肥市", "福州市", "厦门市", "南昌市", "济南市", "青岛市", "郑州市", "洛阳市",
    "武汉市", "宜昌市", "长沙市", "株洲市", "广州市", "深圳市", "珠海市", "佛山市", "东莞市", "海口市",
    "三亚市", "成都市", "绵阳市", "贵阳市", "遵义市", "昆明市", "大理市", "西安市", "咸阳市", "兰州市",
    "西宁市", "银川市", "乌鲁木齐市", "拉萨市", "南宁市", "桂林市", "呼和浩特市", "包头市", "唐山市",
    "保定市", "邯郸市", "烟台市", "潍坊市", "临沂市", "徐州市", "常州市", "南通市", "扬州市", "嘉兴市",
    "绍兴市", "金华市", "台州市", "芜湖市", "泉州市", "漳州市", "赣州市", "九江市", "开封市", "新乡市",
    "襄阳市", "荆州市", "岳阳市", "衡阳市", "汕头市", "湛江市", "惠州市", "江门市", "中山市", "泸州市",
]
CN_DISTRICTS = [
    "朝阳区", "海淀区", "东城区", "西城区", "丰台区", "浦东新区", "徐汇区", "静安区", "黄浦区", "闵行区",
    "天河区", "越秀区", "海珠区", "白云区", "番禺区", "福田区", "南山区", "罗湖区", "宝安区", "龙岗区",
    "武侯区", "锦江区", "青羊区", "金牛区", "成华区", "江汉区", "武昌区", "洪山区", "江岸区", "鼓楼区",
    "玄武区", "秦淮区", "建邺区", "西湖区", "上城区", "拱墅区", "滨江区", "萧山区", "雁塔区", "碑林区",
    "莲湖区", "未央区", "岳麓区", "芙蓉区", "天心区", "开福区", "历下区", "市中区", "槐荫区", "市南区",
    "崂山区", "和平区", "河西区", "南开区", "渝中区", "江北区", "沙坪坝区", "九龙坡区", "思明区", "湖里区",
    "昌平县", "密云县", "长清县", "宁乡县", "双流县", "郫县", "丰县", "沛县", "睢宁县", "龙泉县",
]
CN_ROAD_STEMS = [
    "建国", "人民", "解放", "中山", "长安", "和平", "胜利", "光明", "新华", "复兴", "朝阳", "青年", "文化",
    "幸福", "团结", "南京", "北京", "上海", "延安", "黄河", "长江", "学院", "科技", "东风", "红旗", "南湖",
    "滨江", "迎宾", "体育", "花园", "工业", "建设", "友谊", "五一", "八一", "天府", "江汉", "珞喻", "雄楚",
    "淮海", "衡山", "金陵", "钱塘", "西溪", "秦岭", "太白", "岳麓", "芙蓉", "白云", "天河", "珠江", "深南",
]
CN_ROAD_SUFFIXES = ["路", "大街", "街", "大道", "巷", "东路", "西路", "南路", "北路", "中路", "胡同"]
CN_COMMUNITY_STEMS = [
    "阳光", "幸福", "锦绣", "翠苑", "碧水", "金色", "东方", "华庭", "丽景", "枫林", "桃源", "绿洲", "紫荆",
    "书香", "名都", "春晓", "南苑", "北苑", "康乐", "和园", "怡景", "海岸", "嘉园", "世纪", "龙湖", "万科",
]
CN_COMMUNITY_SUFFIXES = ["小区", "花园", "家园", "公寓", "新村", "苑", "大厦", "嘉园"]

EN_FIRST_NAMES = """
James Mary John Patricia Robert Jennifer Michael Linda William Elizabeth David Barbara Richard Susan
Joseph Jessica Thomas Sarah Charles Karen Christopher Nancy Daniel Lisa Matthew Betty Anthony Margaret
Mark Sandra Donald Ashley Steven Kimberly Paul Emily Andrew Donna Joshua Michelle Kenneth Dorothy Kevin
Carol Brian Amanda George Melissa Edward Deborah Ronald Stephanie Timothy Rebecca Jason Sharon Jeffrey
Laura Ryan Cynthia Jacob Kathleen Gary Amy Nicholas Shirley Eric Angela Jonathan Helen Stephen Anna Larry
Brenda Justin Pamela Scott Nicole Brandon Emma Benjamin Samantha Samuel Katherine Gregory Christine Frank
Debra Alexander Rachel Raymond Catherine Patrick Carolyn Jack Janet Dennis Ruth Jerry Maria Tyler Heather
Aaron Diane Jose Virginia Adam Julie Henry Joyce Nathan Victoria Douglas Olivia Zachary Kelly Peter
Christina Kyle Lauren Walter Joan Ethan Evelyn Jeremy Judith Harold Megan Keith Cheryl Christian Andrea
Roger Hannah Noah Martha Gerald Jacqueline Carl Frances Terry Gloria Sean Ann Austin Teresa Arthur Kathryn
Lawrence Sara Jesse Janice Dylan Jean Bryan Alice Joe Madison Jordan Doris Billy Abigail Bruce Julia
Albert Judy Willie Grace Gabriel Denise Logan Amber Alan Marilyn Juan Beverly Wayne Danielle Roy Theresa
Ralph Sophia Randy Marie Eugene Diana Vincent Brittany Russell Natalie Elijah Isabella Louis Charlotte
Bobby Rose Philip Alexis Johnny Kayla Liam Chloe Mason Zoe Lucas Mia Oliver Ava Aiden Ella Caleb Lily
Owen Nora Isaac Leah Hunter Aria Connor Layla Jayden Riley Colin Stella Ian Violet Miles Hazel Wesley
Ivy Felix Clara Oscar Lucy Hugo Ruby Theo Alice Leo Freya Max Isla Finn Poppy Rory Daisy Jasper Elsie
Ahmed Fatima Omar Aisha Ali Layla Hassan Mariam Yusuf Noor Carlos Sofia Miguel Lucia Diego Elena Pablo
Isabel Mateo Camila Luca Giulia Marco Chiara Pierre Camille Louis Manon Hans Greta Lars Ingrid Sven Astrid
Dmitri Olga Ivan Natasha Raj Priya Arjun Ananya Vikram Kavya Kenji Yuki Hiroshi Sakura Min Jin Seo
Wei Ling Hao Mei Jun Yan Tao Xin Lei Fang
"""
EN_LAST_NAMES = """
Smith Johnson Williams Brown Jones Garcia Miller Davis Rodriguez Martinez Hernandez Lopez Gonzalez Wilson
Anderson Thomas Taylor Moore Jackson Martin Lee Perez Thompson White Harris Sanchez Clark Ramirez Lewis
Robinson Walker Young Allen King Wright Scott Torres Nguyen Hill Flores Green Adams Nelson Baker Hall
Rivera Campbell Mitchell Carter Roberts Gomez Phillips Evans Turner Diaz Parker Cruz Edwards Collins Reyes
Stewart Morris Morales Murphy Cook Rogers Gutierrez Ortiz Morgan Cooper Peterson Bailey Reed Kelly Howard
Ramos Kim Cox Ward Richardson Watson Brooks Chavez Wood James Bennett Gray Mendoza Ruiz Hughes Price
Alvarez Castillo Sanders Patel Myers Long Ross Foster Jimenez Powell Jenkins Perry Russell Sullivan Bell
Coleman Butler Henderson Barnes Gonzales Fisher Vasquez Simmons Romero Jordan Patterson Alexander Hamilton
Graham Reynolds Griffin Wallace Moreno West Cole Hayes Bryant Herrera Gibson Ellis Tran Medina Aguilar
Stevens Murray Ford Castro Marshall Owens Harrison Fernandez McDonald Woods Washington Kennedy Wells
Vargas Henry Chen Freeman Webb Tucker Guzman Burns Crawford Olson Simpson Porter Hunter Gordon Mendez
Silva Shaw Snyder Mason Dixon Munoz Hunt Hicks Holmes Palmer Wagner Black Robertson Boyd Rose Stone
Salazar Fox Warren Mills Meyer Rice Schmidt Garza Daniels Ferguson Nichols Stephens Soto Weaver Ryan
Gardner Payne Grant Dunn Kelley Spencer Hawkins Arnold Pierce Vazquez Hansen Peters Santos Hart Bradley
Knight Elliott Cunningham Duncan Armstrong Hudson Carroll Lane Riley Andrews Alvarado Ray Delgado Berry
Perkins Hoffman Johnston Matthews Pena Richards Contreras Willis Carpenter Lawrence Sandoval Guerrero
George Chapman Rios Estrada Ortega Watkins Greene Nunez Wheeler Valdez Harper Burke Larson Santiago
Maldonado Morrison Franklin Carlson Austin Dominguez Carr Lawson Jacobs Obrien Lynch Singh Vega Bishop
Montgomery Oliver Jensen Harvey Williamson Gilbert Dean Sims Espinoza Howell Li Wong Reid Hanson Le
McCoy Garrett Burton Fuller Wang Weber Welch Rojas Lucas Marquez Fields Park Yang Little Banks Padilla
Day Walsh Bowman Schultz Luna Fowler Mejia Davidson Acosta Brewer May Holland Juarez Newman Pearson
Curtis Cortez Douglas Schneider Joseph Barrett Navarro Figueroa Keller Avila Wade Molina Stanley Hopkins
Campos Barnett Bates Chambers Caldwell Beck Lambert Miranda Byrd Craig Ayala Lowe Frazier Powers Neal
Leonard Gregory Carrillo Sutton Fleming Rhodes Shelton Schwartz Norris Jennings Watts Duran Walters Cohen
McDaniel Moran Parks Steele Vaughn Becker Holt Deleon Barker Terry Hale Leon Hail Benson Haynes Horton
Miles Lyons Pham Graves Bush Thornton Wolfe Warner Cabrera McKinney Mann Zimmerman Dawson Lara Fletcher
Page McCarthy Love Robles Cervantes Solis Erickson Reeves Chang Klein Salinas Fuentes Baldwin Daniel
Simon Velasquez Hardy Higgins Aguirre Lin Cummings Chandler Sharp Barber Bowen Ochoa Dennis Robbins
Liu Ramsey Francis Griffith Paul Blair Oconnor Cardenas Pacheco Cross Calderon Quinn Moss Swanson Chan
Rivas Khan Rodgers Serrano Fitzgerald Rosales Stevenson Christensen Manning Gill Curry McLaughlin Harmon
McGee Gross Doyle Garner Newton Burgess Reese Walton Blake Trujillo Adkins Brady Goodman Roman Webster
Goodwin Fischer Huang Potter Delacruz Montoya Todd Wu Hines Mullins Castaneda Malone Cannon Tate Mack
Sherman Hubbard Hodges Zhang Guerra Wolf Valencia Saunders Franco Rowe Gallagher Farmer Hammond Hampton
Townsend Ingram Wise Gallegos Clarke Barton Schroeder Maxwell Waters Logan Camacho Strickland Norman
Person Colon Parsons Frank Harrington Glover Osborne Buchanan Casey Floyd Patton Ibarra Ball Tyler Suarez
Bowers Orozco Salas Cobb Gibbs Andrade Bauer Conner Moody Escobar McGuire Lloyd Mueller Hartman French
Kramer McBride Pope Lindsey Velazquez Norton McCormick Sparks Flynn Yates Hogan Marsh Macias Villanueva
Zamora Pratt Stokes Owen Ballard Lang Brock Villarreal Charles Drake Barrera Cain Patrick Pineda Burnett
Mercado Santana Shepherd Bautista Ali Shaffer Lamb Trevino McKenzie Hess Beil Olsen Cochran Morton Nash
Wilkins Petersen Briggs Shah Roth Nicholson Holloway Lozano Rangel Flowers Hoover Short Arias Mora
Valenzuela Bryan Meyers Weiss Underwood Bass Greer Summers Houston Carson Morrow Clayton Whitaker Decker
Yoder Collier Zuniga Carey Wilcox Melendez Poole Roberson Larsen Conley Davenport Copeland Massey Lam
Huff Rocha Cameron Jefferson Hood Monroe Anthony Pittman Huynh Randall Singleton Kirk Combs Mathis
Christian Skinner Bradford Richard Galvan Wall Boone Kirby Wilkinson Bridges Bruce Atkinson Velez Meza
Roy Vincent York Hodge Villa Abbott Allison Tapia Gates Chase Sosa Sweeney Farrell Wyatt Dalton Horn
Barron Phelps Yu Dickerson Heath Foley Atkins Mathews Bonilla Acevedo Benitez Zavala Hensley Glenn
Cisneros Harrell Shields Rubio Choi Huffman Boyer Garrison Arroyo Bond Kane Hancock Callahan Dillon
Cline Wiggins Grimes Arellano Melton Oneill Savage Ho Beltran Pitts Parrish Ponce Rich Booth Koch Golden
Ware Brennan McDowell Marks Cantu Humphrey Baxter Sawyer Clay Tanner Hutchinson Kaur Berg Wiley Gilmore
Russo Villegas Hobbs Keith Wilkerson Ahmed Beard McClain Montes Mata Rosario Vang Walter Henson Oneal
Mosley McClure Beasley Stephenson Snow Huerta Preston Vance Barry Johns Eaton Blackwell Dyer Prince
Macdonald Solomon Guevara Stafford English Hurst Woodard Cortes Shannon Kemp Nolan McCullough Merritt
Murillo Moon Salgado Strong Kline Cordova Barajas Roach Rosas Winters Jacobson Lester Knox Bullock Kerr
Leach Meadows Orr Davila Whitehead Pruitt Kent Conway McKee Barr David Dejesus Marin Berger McIntyre
Blankenship Gaines Palacios Cuevas Bartlett Durham Dorsey McCall Odonnell Stein Browning Stout Lowery
Sloan McLean Hendricks Calhoun Sexton Chung Gentry Hull Duarte Ellison Nielsen Gillespie Buck Middleton
Sellers Leblanc Esparza Hardin Bradshaw McIntosh Howe Livingston Frost Glass Morse Knapp Herman Stark
Bravo Noble Spears Weeks Corona Frederick Buckley McFarland Hebert Enriquez Hickman Quintero Randolph
Schaefer Walls Trejo House Reilly Pennington Michael Conrad Giles Benjamin Crosby Fitzpatrick Donovan
Mays Mahoney Valentine Raymond Medrano Hahn McMillan Small Bentley Felix Peck Lucero Boyle Hanna Pace
Rush Hurley Harding McConnell Bernal Nava Ayers Everett Ventura Avery Pugh Mayer Bender Shepard McMahon
Landry Case Sampson Moses Magana Blackburn Dunlap Gould Duffy Vaughan Herring McKay Espinosa Rivers
Farley Bernard Ashley Friedman Potts Truong Costa Correa Blevins Nixon Clements Fry Delarosa Best Benton
Lugo Portillo Dougherty Crane Haley Phan Villalobos Blanchard Horne Finley Quintana Lynn Esquivel Bean
Dodson Mullen Xiong Hayden Cano Levy Huber Richmond Moyer Lim Frye Sheppard McCarty Avalos Booker Waller
Parra Woodward Jaramillo Krueger Rasmussen Brandt Peralta Donaldson Stuart Faulkner Maynard Galindo
Coffey Estes Sanford Burch Maddox Vo Oconnell Vu Andersen Spence McPherson Church Schmitt Stanton Leal
Cherry Compton Dudley Sierra Pollard Alfaro Hester Proctor Lu Hinton Novak Good Madden McCann Terrell
Jarvis Dickson Reyna Cantrell Mayo Branch Hendrix Rollins Rowland Whitney Duke Odom Daugherty Travis Tang
"""

EN_STREET_NAMES = """
Oak Maple Pine Cedar Elm Walnut Chestnut Willow Birch Spruce Ash Hickory Magnolia Sycamore Poplar Laurel
Main Church Park Lake Hill River Spring Ridge Valley Meadow Forest Garden Sunset Highland Lincoln
Washington Jefferson Madison Franklin Adams Jackson Monroe Hamilton Grant Center Union Market Mill Bridge
Water Front High Broad School College Prospect Pleasant Cherry Orchard Fairview Woodland Lakeview Hillside
Riverside Station Railroad Canal Harbor Bay Ocean Beach Cliff Summit Crest Glen Brook Creek Grove Heather
Kingston Victoria Albert Queen King Prince Regent Oxford Cambridge Windsor York Chester Dover Bristol
Elmwood Oakwood Westwood Eastwood Northgate Southgate Greenway Fulton Sheridan Wabash Kensington Belmont
"""
EN_STREET_SUFFIXES = ["Street", "St", "St.", "Avenue", "Ave", "Ave.", "Road", "Rd", "Rd.", "Boulevard",
                      "Blvd", "Lane", "Ln", "Drive", "Dr", "Court", "Ct", "Place", "Way", "Terrace",
                      "Circle", "Parkway", "Highway"]
EN_CITIES = """
Springfield Riverside Franklin Greenville Bristol Clinton Fairview Salem Madison Georgetown Arlington
Ashland Burlington Manchester Oxford Milton Newport Clayton Dayton Lexington Milford Winchester Auburn
Boston Chicago Houston Phoenix Philadelphia Denver Seattle Portland Austin Dallas Atlanta Miami Orlando
Tampa Nashville Memphis Louisville Baltimore Pittsburgh Cleveland Columbus Cincinnati Detroit Milwaukee
Minneapolis Omaha Tulsa Albuquerque Tucson Sacramento Oakland Fresno Honolulu Anchorage Boise Spokane
Richmond Norfolk Raleigh Charlotte Savannah Charleston Birmingham Jackson Knoxville Lansing Toledo Akron
London Leeds Sheffield Liverpool Glasgow Edinburgh Cardiff Belfast Nottingham Leicester Coventry Brighton
Toronto Vancouver Montreal Calgary Ottawa Winnipeg Halifax Sydney Melbourne Brisbane Perth Adelaide
Auckland Wellington Dublin Cork Singapore Manila Mumbai Delhi Bangalore Chennai Tokyo Osaka Seoul Busan
Berlin Munich Hamburg Vienna Zurich Geneva Paris Lyon Madrid Barcelona Lisbon Rome Milan Amsterdam
"""
EN_STATES = """
Alabama Alaska Arizona Arkansas California Colorado Connecticut Delaware Florida Georgia Hawaii Idaho
Illinois Indiana Iowa Kansas Kentucky Louisiana Maine Maryland Massachusetts Michigan Minnesota Mississippi
Missouri Montana Nebraska Nevada Ohio Oklahoma Oregon Pennsylvania Tennessee Texas Utah Vermont Virginia
Washington Wisconsin Wyoming Ontario Quebec Manitoba Alberta Queensland Victoria Tasmania
"""
EN_STATE_CODES = "AL AK AZ AR CA CO CT DE FL GA HI ID IL IN IA KS KY LA ME MD MA MI MN MS MO MT NE NV NH NJ NM NY NC ND OH OK OR PA RI SC SD TN TX UT VT VA WA WV WI WY".split()

EN_MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
             "October", "November", "December"]
EN_MONTHS_SHORT = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
EN_WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]

EMAIL_DOMAINS = ["gmail.com", "163.com", "qq.com", "126.com", "outlook.com", "hotmail.com", "yahoo.com",
                 "sina.com", "foxmail.com", "example.org", "mail.hospital.cn", "clinic.org", "icloud.com",
                 "protonmail.com", "uni-med.edu", "health.net"]

# Capitalised clinical words that must not become names.
EN_CLINICAL_CAPS = """
Hypertension Diabetes Metformin Aspirin Insulin Atorvastatin Lisinopril Amlodipine Warfarin Heparin
Pneumonia Asthma Sepsis Anemia Influenza Covid Omeprazole Ibuprofen Paracetamol Acetaminophen Morphine
Cardiology Neurology Oncology Radiology Pediatrics Surgery Emergency Pharmacy Laboratory Pathology
Patient Doctor Nurse Physician Surgeon Resident Attending Discharge Admission Follow Plan Assessment
History Allergies Medications Diagnosis Impression Vitals Labs Imaging Procedure Consent Referral
Alzheimer Parkinson Crohn Hodgkin Down Marfan Cushing Addison Graves Hashimoto Bell Raynaud Wilson
Tylenol Advil Lasix Coumadin Zoloft Prozac Lipitor Plavix Nexium Ventolin
"""
CN_CLINICAL_TERMS = [
    "高血压", "糖尿病", "冠心病", "脑梗死", "心房颤动", "慢性阻塞性肺疾病", "肺炎", "支气管哮喘", "胃溃疡",
    "肝硬化", "慢性肾病", "贫血", "白血病", "黄疸", "马凡综合征", "宫外孕", "陈旧性心肌梗死", "周围神经病变",
    "甲状腺功能亢进", "类风湿关节炎", "骨质疏松", "帕金森病", "阿尔茨海默病", "乳腺癌", "肺癌", "胃癌",
    "阿司匹林", "二甲双胍", "胰岛素", "阿托伐他汀", "氨氯地平", "华法林", "肝素", "头孢曲松", "左氧氟沙星",
    "奥美拉唑", "布洛芬", "对乙酰氨基酚", "杜冷丁", "吗啡", "硝苯地平", "美托洛尔", "呋塞米", "螺内酯",
    "血常规", "尿常规", "肝功能", "肾功能", "心电图", "胸部CT", "头颅MRI", "腹部B超", "冠脉造影",
    "胸闷", "气促", "咳嗽", "咳痰", "发热", "头痛", "头晕", "乏力", "纳差", "恶心", "呕吐", "腹痛", "腹泻",
    "水肿", "心悸", "胸痛", "呼吸困难", "高热", "张力性气胸", "安静状态", "明显好转", "平稳", "常规治疗",
]
CN_DEPARTMENTS = ["心内科", "呼吸科", "消化内科", "神经内科", "肾内科", "内分泌科", "普外科", "骨科",
                  "妇产科", "儿科", "急诊科", "肿瘤科", "眼科", "耳鼻喉科", "皮肤科", "感染科", "ICU"]
EN_DEPARTMENTS = ["cardiology", "internal medicine", "the emergency department", "oncology", "neurology",
                  "orthopedics", "the ICU", "pediatrics", "general surgery", "gastroenterology"]


def _words(block):
    return sorted(set(block.split()))


def _wamerican_proper_names(exclude):
    """Capitalised entries of the English word list that are plain alphabetic proper nouns."""
    path = "/usr/share/dict/american-english"
    out = []
    skip = {w.lower() for w in exclude}
    try:
        with open(path, encoding="utf-8") as handle:
            for line in handle:
                word = line.strip()
                if (3 <= len(word) <= 11 and word[0].isupper() and word[1:].islower()
                        and word.isascii() and word.isalpha() and word.lower() not in skip):
                    out.append(word)
    except OSError:
        raise SystemExit("install Debian's wamerican word list (scripts/install-deps.sh --model-tools)")
    return sorted(set(out))


def _wamerican_common_words():
    """Lower-case entries of the English word list: ordinary words for filler text."""
    with open("/usr/share/dict/american-english", encoding="utf-8") as handle:
        words = [w.strip() for w in handle]
    return sorted({w for w in words if 2 <= len(w) <= 12 and w.isascii() and w.isalpha() and w.islower()})


# Syllables for made-up English-looking names. Training on invented names teaches the model that a
# capitalised word in a name's place is a name, rather than memorising the names of a list.
PSEUDO_ONSETS = ["", "b", "br", "c", "ch", "d", "dr", "f", "g", "gr", "h", "j", "k", "kr", "l", "m", "n", "p",
                 "r", "s", "sh", "st", "t", "th", "tr", "v", "w", "z"]
PSEUDO_VOWELS = ["a", "e", "i", "o", "u", "ai", "ea", "ie", "ou", "y"]
PSEUDO_CODAS = ["", "", "l", "n", "r", "s", "t", "m", "nd", "rt", "ck", "ll", "ss", "th", "x"]
PSEUDO_ENDINGS = ["", "", "", "a", "on", "er", "son", "ton", "ley", "ie", "ina", "ett", "berg", "wood", "ez"]


def _pseudo_names(rng, count, exclude):
    out = set()
    while len(out) < count:
        word = "".join(rng.choice(PSEUDO_ONSETS) + rng.choice(PSEUDO_VOWELS) + rng.choice(PSEUDO_CODAS)
                       for _ in range(rng.choice([1, 2, 2, 3])))
        word = (word + rng.choice(PSEUDO_ENDINGS)).capitalize()
        if 3 <= len(word) <= 12 and word.lower() not in exclude:
            out.add(word)
    return sorted(out)


def _split(items, rng, eval_share):
    items = list(items)
    rng.shuffle(items)
    cut = max(1, int(len(items) * eval_share))
    return items[cut:], items[:cut]


class Inventory:
    """One side (train or eval) of the split inventories."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def build_inventories(seed=20260801):
    rng = random.Random(seed)
    never_names = set(EN_MONTHS) | set(EN_WEEKDAYS) | set(_words(EN_CLINICAL_CAPS))
    first = [w for w in _words(EN_FIRST_NAMES) if w not in never_names]
    last = [w for w in _words(EN_LAST_NAMES) if w not in never_names]
    extra_last = _wamerican_proper_names(never_names | set(_words(EN_CITIES)) | set(_words(EN_STATES)))
    first_tr, first_ev = _split(first, rng, 0.2)
    last_tr, last_ev = _split(last, rng, 0.2)
    extra_tr, extra_ev = _split(extra_last, rng, 0.2)
    ev_names = set(first_ev) | set(last_ev) | set(extra_ev)
    first_tr = [w for w in first_tr if w not in ev_names]
    last_tr = [w for w in last_tr if w not in ev_names]
    extra_tr = [w for w in extra_tr if w not in ev_names]

    cn_given_chars = sorted(set(CN_GIVEN_CHARS))
    # Chinese full names: disjoint sets of given names (one or two characters) per side.
    given_pool = sorted({a for a in cn_given_chars} | {a + b for a in cn_given_chars for b in cn_given_chars if a != b})
    given_tr, given_ev = _split(given_pool, rng, 0.2)
    given_tr = sorted(set(given_tr) | set(CN_GIVEN_NAMES_CLASSIC))
    given_ev = [g for g in given_ev if g not in given_tr]

    cities_en_tr, cities_en_ev = _split(_words(EN_CITIES), rng, 0.25)
    streets_en_tr, streets_en_ev = _split(_words(EN_STREET_NAMES), rng, 0.25)
    states_tr, states_ev = _split(_words(EN_STATES), rng, 0.25)
    cn_cities_tr, cn_cities_ev = _split(CN_CITIES, rng, 0.25)
    cn_dist_tr, cn_dist_ev = _split(CN_DISTRICTS, rng, 0.25)
    cn_roads_tr, cn_roads_ev = _split(CN_ROAD_STEMS, rng, 0.25)
    cn_comm_tr, cn_comm_ev = _split(CN_COMMUNITY_STEMS, rng, 0.25)
    cn_prov_tr, cn_prov_ev = _split(CN_PROVINCES, rng, 0.25)

    # Place names form a closed list that a real deployment knows in full, so training sees all of
    # them; people's names stay disjoint between the two sides.
    cn_cities_tr = sorted(set(cn_cities_tr) | set(cn_cities_ev))
    cn_dist_tr = sorted(set(cn_dist_tr) | set(cn_dist_ev))
    cn_prov_tr = sorted(set(cn_prov_tr) | set(cn_prov_ev))
    cities_en_tr = sorted(set(cities_en_tr) | set(cities_en_ev))
    states_tr = sorted(set(states_tr) | set(states_ev))
    known = {w.lower() for w in first + last + extra_last} | {w.lower() for w in _wamerican_common_words()}
    pseudo = _pseudo_names(rng, 6000, known)
    # Many surnames are ordinary words (Baker, Hill, Young): some training surnames are dictionary
    # words, capitalised, so that a word's being in the dictionary does not say "not a name".
    held_out = {w.lower() for w in first_ev + last_ev + extra_ev}
    clinical = {w.lower() for w in _words(EN_CLINICAL_CAPS)}
    word_names = [w.capitalize() for w in _wamerican_common_words()
                  if 4 <= len(w) <= 10 and w not in held_out and w not in clinical
                  and not w.endswith(("s", "ing", "ed", "ly", "ism", "itis", "oma"))]

    # Road and community names are open lists: training also sees stems made of two random name
    # and surname characters, so that 华庭 or 春晓 before 花园 reads as a place, not a person.
    # (A separate generator keeps the draws above unchanged; evaluation stems are never drawn.)
    stem_rng = random.Random(f"{seed}-stems")
    stem_chars = sorted(set(CN_GIVEN_CHARS) | set(CN_FREQUENT_SURNAMES) | set("".join(CN_ROAD_STEMS + CN_COMMUNITY_STEMS)))
    held_out_stems = set(cn_roads_ev) | set(cn_comm_ev)
    random_stems = sorted({a + b for a, b in (stem_rng.sample(stem_chars, 2) for _ in range(6000))} - held_out_stems)
    stem_rng.shuffle(random_stems)

    common = dict(
        cn_surnames=CN_SURNAMES, cn_frequent=CN_FREQUENT_SURNAMES, cn_compound=CN_COMPOUND_SURNAMES,
        state_codes=EN_STATE_CODES, email_domains=EMAIL_DOMAINS, en_clinical=_words(EN_CLINICAL_CAPS),
        cn_clinical=CN_CLINICAL_TERMS, cn_departments=CN_DEPARTMENTS, en_departments=EN_DEPARTMENTS,
        road_suffixes=CN_ROAD_SUFFIXES, community_suffixes=CN_COMMUNITY_SUFFIXES,
        street_suffixes=EN_STREET_SUFFIXES, en_words=_wamerican_common_words())
    train = Inventory(en_first=first_tr, en_last=last_tr + extra_tr[: len(extra_tr)],
                      en_last_common=last_tr, cn_given=given_tr, en_cities=cities_en_tr,
                      en_streets=streets_en_tr, en_states=states_tr, cn_cities=cn_cities_tr,
                      cn_districts=cn_dist_tr, cn_roads=cn_roads_tr, cn_communities=cn_comm_tr,
                      cn_provinces=cn_prov_tr, en_pseudo=pseudo, en_word_names=word_names,
                      cn_random_stems=random_stems, **common)
    evaluation = Inventory(en_first=first_ev, en_last=last_ev + extra_ev, en_last_common=last_ev,
                           cn_given=given_ev, en_cities=cities_en_ev, en_streets=streets_en_ev,
                           en_states=states_ev, cn_cities=cn_cities_ev, cn_districts=cn_dist_ev,
                           cn_roads=cn_roads_ev, cn_communities=cn_comm_ev, cn_provinces=cn_prov_ev,
                           en_pseudo=[], en_word_names=[], cn_random_stems=[], **common)
    return train, evaluation
