// Resource identifiers shared by the resource script and the code.
#pragma once

// Application icon group.
#define kAppIconId 101

// Status dialog template (named resource) and its items.
#define kStatusDialogTemplate "STATUSBOX"
#define kStatusHeadingItem 1013
#define kStatusSecondHeadingItem 1014
#define kStatusLineItem 1015
#define kStatusProgressItem 1016
#define kStatusCancelItem 2

// Insert-disc prompt template and its items.
#define kInsertDiscTemplate 101
#define kInsertDiscTextItem 1001
#define kInsertDiscOkItem 1002
#define kInsertDiscCancelItem 1003

// The patch library resource: type and name are numeric, language 1033.
#define kPatchLibraryType 20530
#define kPatchLibraryName 19274
