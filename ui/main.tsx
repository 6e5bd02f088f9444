import './styles/index.css'
import { startPage } from './shell/start'

const container = document.getElementById('root')
if (container) startPage(container)
