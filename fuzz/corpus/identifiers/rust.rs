pub async fn handle_request(req: &Request) -> Result<()> {
    let x = foo.bar(baz);
}
struct Point<T> { x: T }
