// Source of the object-runtime metadata fixtures: a root class with instance and class methods, a subclass, a
// category on a class of the image, and a category on a class that lives in no image here.

__attribute__((objc_root_class))
@interface RDFixtureRoot {
    Class isa;
}
+ (id)makeRoot;
- (int)answer;
- (int)doubled:(int)value;
@end

@implementation RDFixtureRoot
+ (id)makeRoot { return 0; }
- (int)answer { return 42; }
- (int)doubled:(int)value { return value * 2; }
@end

@interface RDFixtureChild : RDFixtureRoot
- (int)childWork;
@end

@implementation RDFixtureChild
- (int)childWork { return 7; }
@end

@interface RDFixtureRoot (Extras)
- (int)extraWork;
+ (int)extraClassWork;
@end

@implementation RDFixtureRoot (Extras)
- (int)extraWork { return 3; }
+ (int)extraClassWork { return 4; }
@end

@interface RDFixtureElsewhere
@end
@interface RDFixtureElsewhere (Orphan)
- (int)orphanWork;
@end
@implementation RDFixtureElsewhere (Orphan)
- (int)orphanWork { return 5; }
@end

int main(void) { return 0; }
